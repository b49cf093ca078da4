#include "mem/region_resolution.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

TEST_F(MemoryTest, CheckRegionRowRevalidatesTheHandle) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("r", embedder()));
  auto handle = memory->attached_region("r");
  ASSERT_TRUE(handle);
  auto check = [&](bool allow_repair = false) {
    auto connection = sql::Connection::open(db_);
    return outcome(check_region_row(*memory, *connection, *handle, "r", allow_repair));
  };
  EXPECT_EQ(check(), "ok");

  exec(db_, "UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"test-model\", \"reembed_to_dim\": 4, "
            "\"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 0, \"reembed_phase\": \"repair\"}'");
  EXPECT_EQ(check(), "region 'r' stopped during re-embedding to 'test-model'; resume reembed_region before using it");
  EXPECT_EQ(check(true), "ok");
  exec(db_, "UPDATE memory_regions SET metadata = NULL, model_id = 'm2', embedding_dim = 8");
  EXPECT_EQ(check(),
            "region 'r' was re-embedded to 'm2' (8 dim) while this handle was in use; re-attach it before reading or "
            "writing again");

  exec(db_, "UPDATE memory_regions SET name = 'renamed'");
  EXPECT_EQ(check(), "region 'r' not found (call create_region first)");
  {
    SealedSpan span(*db_);
    evict_if_not_found(*memory, "r", handle->region_id, MemoryError::invalid("other"), span);
    EXPECT_TRUE(memory->attached_region("r"));
    evict_if_not_found(*memory, "r", handle->region_id + 1, MemoryError::RegionNotFound{"r"}, span);
    EXPECT_TRUE(memory->attached_region("r"));
    evict_if_not_found(*memory, "r", handle->region_id, MemoryError::RegionNotFound{"r"}, span);
  }
  EXPECT_EQ(outcome(memory->attached_region("r")), "region 'r' not found (call create_region first)");
}

TEST_F(MemoryTest, HighWaterIsTheGreatestStoredAtomId) {
  auto memory = open(db_);
  ASSERT_TRUE(memory->create_region("a", embedder()));
  ASSERT_TRUE(memory->create_region("b", embedder()));
  EXPECT_EQ(memory->attached_region("a")->atom_high_water->load(), 0);
  exec(db_,
       "INSERT INTO memory_atoms_d4_cosine (id, region_id, kind, embedding, payload, created_at, accessed_at) VALUES "
       "(3, 1, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP), "
       "(9, 1, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  auto other = open(db_);
  ASSERT_TRUE(other->create_region("a", embedder()));
  ASSERT_TRUE(other->create_region("b", embedder()));
  EXPECT_EQ(other->attached_region("a")->atom_high_water->load(), 9);
  EXPECT_EQ(other->attached_region("b")->atom_high_water->load(), 0);
  // One grouped query served both attachments.
  EXPECT_EQ(other->high_water_cache().tables.size(), 1u);
  EXPECT_EQ(other->high_water_cache().tables.begin()->second.generation, db_->manager().generation());
}

}  // namespace
}  // namespace roz::mem::test
