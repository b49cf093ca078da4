#include "mem/region_attachment.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

TEST_F(MemoryTest, AttachExistingRegionBindsAStoredRowOnly) {
  auto maker = open(db_);
  ASSERT_TRUE(maker->create_region("Docs", embedder()));
  auto memory = open(db_);
  EXPECT_EQ(outcome(attach_existing_region(*memory, "absent", embedder())),
            "region 'absent' not found (call create_region first)");
  EXPECT_EQ(outcome(attach_existing_region(*memory, "docs", embedder(8))),
            "region 'docs' exists with dim 4, embedder has dim 8");
  EXPECT_EQ(outcome(attach_existing_region(*memory, "docs", embedder(0))),
            "embedding dimension must be at least 1, got 0");
  EXPECT_EQ(rows(db_, "SELECT COUNT(*) FROM memory_regions"), "Integer(1)");
  auto id = attach_existing_region(*memory, "DOCS", embedder());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 1);
  EXPECT_TRUE(memory->attached_region("docs"));

  // An unfinished re-embedding keeps the region from ordinary work.
  exec(db_,
       "UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"m2\", \"reembed_to_dim\": 4, "
       "\"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 0, \"reembed_phase\": \"vectors\"}'");
  auto fresh = open(db_);
  EXPECT_EQ(outcome(attach_existing_region(*fresh, "docs", embedder())),
            "region 'docs' stopped during re-embedding to 'm2'; resume reembed_region before using it");
}

TEST_F(MemoryTest, AttachExistingRegionDropsAStaleEntryAndNeedsRegionKeysForASealedRow) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("docs", embedder()));
  exec(db_, "DELETE FROM memory_regions");
  EXPECT_EQ(outcome(attach_existing_region(*memory, "docs", embedder())),
            "region 'docs' not found (call create_region first)");
  EXPECT_EQ(memory->region_cache().size(), 0u);

  exec(db_,
       "INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen, "
       "created_at) VALUES (5, 'sealed', 4, 'cosine', 'test-model', 1, 0, 1, CURRENT_TIMESTAMP)");
  EXPECT_EQ(outcome(attach_existing_region(*memory, "sealed", embedder())),
            "per-region cryptographic erasure is not enabled for this database");
}

}  // namespace
}  // namespace roz::mem::test
