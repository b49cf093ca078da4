#include "mem/region_reclassify.h"

#include "mem/region_attachment.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

class RegionReclassifyTest : public MemoryTest {};

TEST_F(RegionReclassifyTest, OnlyAChangedLabelDetachesEveryEngine) {
  auto first = open(db_);
  auto second = open(db_);
  ASSERT_TRUE(first->create_region("r", embedder()));
  ASSERT_TRUE(attach_existing_region(*second, "r", embedder()));

  EXPECT_TRUE(reclassify_region(*first, "R", "  test-model "));
  EXPECT_EQ(first->region_cache().size() + second->region_cache().size(), 2u);

  {
    core::RegionPin pin = db_->key_stores().pin_region(1);
    EXPECT_EQ(outcome(reclassify_region(*first, "r", "other-model")), "memory region 1 is in use by another operation");
  }
  EXPECT_EQ(rows(db_, "SELECT model_id FROM memory_regions"), "test-model");

  EXPECT_TRUE(reclassify_region(*second, "r", "other-model"));
  EXPECT_EQ(rows(db_, "SELECT model_id FROM memory_regions"), "other-model");
  EXPECT_EQ(first->region_cache().size() + second->region_cache().size(), 0u);
  EXPECT_TRUE(attach_existing_region(*first, "r", embedder(4, Metric::Cosine, "other-model")));
  EXPECT_FALSE(attach_existing_region(*second, "r", embedder()));
  EXPECT_EQ(outcome(reclassify_region(*first, "nowhere", "m")), "region 'nowhere' not found (call create_region first)");
}

}  // namespace
}  // namespace roz::mem::test
