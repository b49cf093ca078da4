#include "mem/maintenance_forget.h"

#include "atom_fixture.h"

namespace roz::mem::test {
namespace {

class MaintenanceForgetTest : public AtomRegionTest {
 protected:
  std::string forget(std::vector<std::int64_t> ids, bool force = false) {
    auto r = maintenance_forget(db, "R", ids, force);
    if (!r) return r.error().message();
    EXPECT_EQ(r->cryptographic_erasure, encrypted());
    EXPECT_EQ(r->fsync, encrypted() && r->erased_count > 0);
    std::string skipped;
    for (std::int64_t id : r->immutable_skipped) skipped += (skipped.empty() ? "" : ",") + std::to_string(id);
    return "rows " + std::to_string(r->rows_deleted) + " keys " + std::to_string(r->erased_count) + " skipped [" +
           skipped + "]";
  }
  std::string keys(int n) const { return std::to_string(encrypted() ? n : 0); }
  std::string left() {
    return rows(db, "SELECT id FROM " + table() + " ORDER BY id") + " / " +
           rows(db, "SELECT src_id FROM memory_edges") + " / " + rows(db, "SELECT atom_id FROM memory_idempotency");
  }
};

TEST_P(MaintenanceForgetTest, ErasesWithoutAnEngineAndOnlyWhatTheSchemaAllows) {
  add({{.text = "a"}, {.text = "b", .immutable = true}, {.text = "c"}});
  ASSERT_TRUE(memory->link("r", 1, 3, EdgeKind::Causes, 1.0f, std::nullopt));
  exec(db, "INSERT INTO memory_idempotency VALUES (1, 'k', 'm', 'q', 1)");
  memory.reset();  // nothing is attached anywhere

  exec(db, "DROP TABLE memory_idempotency");
  // Only immutable atoms: answered before the schema is looked at.
  EXPECT_EQ(forget({2}), "rows 0 keys 0 skipped [2]");
  EXPECT_EQ(forget({1, 2}),
            "memory maintenance cannot safely erase atoms: required table 'memory_idempotency' is missing");
  ASSERT_TRUE(Memory::open(db));
  exec(db, "INSERT INTO memory_idempotency VALUES (1, 'k', 'm', 'q', 1)");
  EXPECT_EQ(left(), "Integer(1);Integer(2);Integer(3) / Integer(1) / Integer(1)");

  // The similarity tables may be missing; their statements are left out.
  exec(db, "DROP TABLE memory_similarity_edges");
  exec(db, "DROP TABLE memory_similarity_policies");
  EXPECT_EQ(forget({1, 2, 1, 99}), "rows 1 keys " + keys(1) + " skipped [2]");
  EXPECT_EQ(left(), "Integer(2);Integer(3) /  / ");
  EXPECT_EQ(forget({2}, true), "rows 1 keys " + keys(1) + " skipped []");
  EXPECT_EQ(forget({}), "rows 0 keys 0 skipped []");
  EXPECT_EQ(maintenance_forget(db, "nowhere", std::vector<std::int64_t>{1}, false).error().message(),
            "region 'nowhere' not found (call create_region first)");
}

TEST_F(MemoryTest, MaintenanceNamesTheColumnsATableLacks) {
  exec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, region_id INTEGER)");
  auto c = open_connection(db_);
  ASSERT_TRUE(c);
  const std::string_view sealed[] = {"id", "region_id", "key_slot", "key_gen"};
  EXPECT_EQ(require_table_columns(*c, "t", sealed, false).error().message(),
            "memory maintenance cannot safely erase atoms: table 't' lacks key_slot, key_gen");
  const std::string_view plain[] = {"id", "region_id"};
  EXPECT_EQ(require_table_columns(*c, "T", plain, false).value(), true);
  EXPECT_EQ(require_table_columns(*c, "u", plain, true).value(), false);
}

INSTANTIATE_TEST_SUITE_P(Regions, MaintenanceForgetTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::mem::test
