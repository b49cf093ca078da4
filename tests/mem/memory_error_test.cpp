#include "mem/memory_error.h"

#include <gtest/gtest.h>

namespace roz::mem {
namespace {

TEST(MemoryErrorTest, MessagesAndTags) {
  struct Case {
    MemoryError error;
    MemoryError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {MemoryError::EmbeddingBackend{}, MemoryError::Kind::EmbeddingBackend, "embedding operation interrupted"},
      {MemoryError::EmbeddingBackend{"boom"}, MemoryError::Kind::EmbeddingBackend, "embedding backend error: boom"},
      {MemoryError::interrupted(), MemoryError::Kind::Storage, "the operation was cancelled"},
      {MemoryError::RegionNotAttached{"n"}, MemoryError::Kind::RegionNotAttached,
       "region 'n' exists but is not attached to an embedder in this engine (call attach_existing_region first)"},
      {MemoryError::LinkCycle{1, 2}, MemoryError::Kind::LinkCycle, "link 1->2 would create a cycle"},
      {MemoryError::DimMismatch{"n", 3, 4}, MemoryError::Kind::DimMismatch, "region 'n' exists with dim 3, embedder has dim 4"},
      {MemoryError::DimMismatch{"n", 3, 4, "the atom's embedding"}, MemoryError::Kind::DimMismatch,
       "the atom's embedding has dim 4, region 'n' has dim 3"},
      {MemoryError::ModelMismatch{"n", "S", "R"}, MemoryError::Kind::ModelMismatch,
       "region 'n' exists for model 'S', requested 'R'; if its vectors really came from 'R' and only the label is "
       "wrong, call reclassify_region, and if they came from 'S' and you want 'R', call reembed_region"},
      {MemoryError::WorkLimitExceeded{7, "graph expansion"}, MemoryError::Kind::WorkLimitExceeded,
       "graph expansion exceeds the work limit of 7"},
      {MemoryError::invalid("as is"), MemoryError::Kind::Invalid, "as is"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
  EXPECT_EQ(static_cast<int>(MemoryError::Kind::Invalid), 16);
}

// A deletion that failed after erasing keys names the atoms it left; a
// long list by its first twenty.
TEST(MemoryErrorTest, RowsLeftAfterAnErasureAreNamed) {
  std::vector<std::int64_t> many;
  for (std::int64_t id = 1; id <= 23; ++id) many.push_back(id);
  struct Case {
    std::vector<std::int64_t> ids;
    std::string note;
  };
  const Case cases[] = {
      {{}, ""},
      {{7}, "; the key of atom 7 was erased first, so it can no longer be read, but its row was not deleted: forget "
            "it again to delete it"},
      {{3, 7}, "; the keys of atoms 3, 7 were erased first, so they can no longer be read, but their rows were not "
               "deleted: forget them again to delete them"},
      {many, "; the keys of atoms 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 and 3 more were "
             "erased first, so they can no longer be read, but their rows were not deleted: forget them again to "
             "delete them"},
  };
  for (const Case& c : cases) {
    MemoryError error = MemoryError::invalid("cause").with_rows_left_after_erasure(c.ids);
    EXPECT_EQ(error.erasure_note(), c.note);
    EXPECT_EQ(error.message(), "cause" + c.note);
    EXPECT_EQ(error.kind(), MemoryError::Kind::Invalid);
  }
}

TEST(MemoryErrorTest, ReadBudgetInsideSqlBecomesReadLimit) {
  const MemoryError budget =
      MemoryError::from_sql(sql::SqlError(io::StorageError::ReadBudgetExceeded{10, 5, 3}));
  ASSERT_TRUE(budget.is<MemoryError::ReadLimitExceeded>());
  EXPECT_EQ(budget.message(), "memory read limit exceeded: item is 10 bytes, per-item limit is 5 bytes, 3 bytes remain");
  const MemoryError other = MemoryError::from_sql(sql::SqlError::table_not_found("t"));
  ASSERT_TRUE(other.is<MemoryError::Sql>());
  EXPECT_EQ(other.message(), sql::SqlError::table_not_found("t").message());
}

}  // namespace
}  // namespace roz::mem
