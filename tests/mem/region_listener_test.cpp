#include "mem/region_listener.h"

#include "mem/sealed_span.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

class RegionListenerTest : public MemoryTest {};

TEST_F(RegionListenerTest, ErasingARegionKeyDetachesItInEveryHandle) {
  auto db = file_database(true);
  auto first = open(db);
  auto second = open(db);
  auto bystander = open(db);
  ASSERT_TRUE(first->create_encrypted_region("r", embedder()));
  ASSERT_TRUE(first->create_region("p", embedder()));
  ASSERT_TRUE(second->create_encrypted_region("R", embedder()));
  ASSERT_EQ(first->region_cache().size(), 2u);
  ASSERT_EQ(second->region_cache().size(), 1u);

  auto c = sql::Connection::open(db);
  auto row = c->query("SELECT id, rsk_slot, rsk_gen FROM memory_regions WHERE name = 'r'");
  ASSERT_TRUE(row && row->rows.size() == 1);
  {
    SealedSpan span(*db);
    ASSERT_TRUE(db->key_stores().forget_region_key(span.key_context(),
                                                   static_cast<std::uint32_t>(row->rows[0][1].as_integer()),
                                                   static_cast<std::uint64_t>(row->rows[0][0].as_integer()),
                                                   static_cast<std::uint64_t>(row->rows[0][2].as_integer())));
    // The detached attachments wait for the span's end.
    EXPECT_EQ(span.key_context().deferred.size(), 2u);
  }
  EXPECT_EQ(first->region_cache().size(), 1u);
  EXPECT_TRUE(first->region_cache().peek("p"));
  EXPECT_EQ(second->region_cache().size(), 0u);
  EXPECT_EQ(bystander->region_cache().size(), 0u);
}

TEST_F(RegionListenerTest, AListenerOutlivingItsCacheFindsNothing) {
  auto cache = std::make_shared<RegionCache>();
  auto listener = make_region_erasure_listener(cache);
  AttachedRegion attachment;
  attachment.region_id = 7;
  cache->insert("seven", attachment);
  EXPECT_FALSE((*listener)(8));
  EXPECT_FALSE((*listener)(std::uint64_t{1} << 63));
  EXPECT_TRUE((*listener)(7));
  EXPECT_EQ(cache->size(), 0u);
  cache->insert("seven", attachment);
  cache.reset();
  EXPECT_FALSE((*listener)(7));
}

}  // namespace
}  // namespace roz::mem::test
