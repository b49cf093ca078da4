#include "mem/similarity_repair.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

class SimilarityRepairTest : public MemoryTest {
 protected:
  void SetUp() override {
    memory_ = open(db_);
    ASSERT_TRUE(memory_->create_region("a", embedder()));  // id 1: atoms 1, 2, 3
    ASSERT_TRUE(memory_->create_region("b", embedder()));  // id 2: atom 4
    insert_atoms(db_, {{1, 1}, {2, 1}, {3, 1}, {4, 2}});
  }

  void policy(std::int64_t region, std::int64_t src) {
    exec(db_, "INSERT INTO memory_similarity_policies VALUES (" + std::to_string(region) + ", " + std::to_string(src) +
                  ", 3, 0.5, '[]')");
  }
  void pair(std::int64_t src, std::int64_t dst) {
    const std::string values = "(" + std::to_string(src) + ", " + std::to_string(dst);
    exec(db_, "INSERT INTO memory_similarity_edges VALUES " + values + ")");
    exec(db_, "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES " + values + ", 'similar_to')");
  }

  std::string state() {
    return rows(db_, "SELECT src_id FROM memory_similarity_policies ORDER BY src_id") + " / " +
           rows(db_, "SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY src_id, dst_id") + " / " +
           rows(db_, "SELECT src_id, dst_id FROM memory_edges ORDER BY src_id, dst_id");
  }

  std::shared_ptr<Memory> memory_;
};

TEST_F(SimilarityRepairTest, RemovesWhatNamesAtomsThatAreGone) {
  policy(1, 1);
  policy(1, 2);
  policy(1, 9);   // its source atom is gone
  policy(77, 3);  // its region row is gone
  pair(1, 2);
  pair(1, 4);  // the destination lives in another region
  pair(2, 8);  // the destination is gone
  pair(9, 1);
  pair(3, 1);
  exec(db_, "INSERT INTO memory_similarity_edges VALUES (60, 1)");  // no policy at all
  exec(db_, "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (60, 2, 'similar_to'), (1, 3, 'causes')");
  // Two pages of policies whose sources never existed.
  for (int src = 1000; src < 1257; ++src) policy(1, src);

  ASSERT_TRUE(repair_similarity_edges(db_));
  const std::string repaired = state();
  EXPECT_EQ(repaired,
            "Integer(1);Integer(2) / Integer(1)|Integer(2) / Integer(1)|Integer(2);Integer(1)|Integer(3);Integer(60)|"
            "Integer(2)");
  ASSERT_TRUE(Memory::open(db_));
  EXPECT_EQ(state(), repaired);
}

TEST_F(SimilarityRepairTest, AMissingAtomTableFailsTheOpen) {
  ASSERT_TRUE(memory_->create_region("c", embedder(8)));
  policy(3, 5);
  exec(db_, "DROP TABLE memory_atoms_d8_cosine");
  EXPECT_FALSE(Memory::open(db_));
  EXPECT_EQ(rows(db_, "SELECT src_id FROM memory_similarity_policies"), "Integer(5)");
}

}  // namespace
}  // namespace roz::mem::test
