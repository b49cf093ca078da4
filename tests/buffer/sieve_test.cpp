#include "buffer/sieve.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "support/seed.h"

namespace roz::buffer {
namespace {

page::SharedPage make_page(PageId id) { return std::make_shared<page::Page>(id, page::PageType::Leaf, 1); }

SieveCache cache_of(std::size_t capacity) {
  auto cache = SieveCache::with_capacity(capacity);
  EXPECT_TRUE(cache.has_value());
  return std::move(*cache);
}

TEST(SieveCache, ZeroCapacityIsRefused) {
  const auto cache = SieveCache::with_capacity(0);
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error().message(), "I/O error: cache_size must be at least 1 page");
  EXPECT_EQ(cache.error().get_if<io::StorageError::Io>()->error.kind(), io::IoErrorKind::InvalidInput);
}

TEST(SieveCache, EvictsTheFirstUnvisitedPageFromTheHand) {
  // Pages start visited, so the page just read is the one that goes: the
  // sweep clears slot 0 (page 1) and slot 1 (page 2), then takes slot 0.
  SieveCache cache = cache_of(2);
  cache.insert(1, make_page(1));
  cache.insert(2, make_page(2));
  EXPECT_EQ(cache.slot_of(1), 0u);
  EXPECT_EQ(cache.slot_of(2), 1u);
  ASSERT_NE(cache.get(1), nullptr);
  cache.insert(3, make_page(3));
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
  EXPECT_EQ(cache.slot_of(3), 0u);
  EXPECT_EQ(cache.hand(), 1u);
  EXPECT_EQ(cache.len(), 2u);

  // Page 2's flag was cleared by that sweep and page 3 starts visited:
  // the next insert takes page 2 at the hand.
  cache.insert(4, make_page(4));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3));
  EXPECT_EQ(cache.slot_of(4), 1u);
  EXPECT_EQ(cache.hand(), 0u);
}

TEST(SieveCache, HitsSurviveTheSweep) {
  SieveCache cache = cache_of(3);
  for (PageId id : {1u, 2u, 3u}) cache.insert(id, make_page(id));
  cache.insert(4, make_page(4));  // clears every flag, evicts slot 0 (page 1)
  EXPECT_FALSE(cache.contains(1));
  ASSERT_NE(cache.get(2), nullptr);
  cache.insert(5, make_page(5));  // hand at slot 1: page 2 visited, page 3 not
  EXPECT_TRUE(cache.contains(2));
  EXPECT_FALSE(cache.contains(3));
  EXPECT_EQ(cache.slot_of(5), 2u);
}

TEST(SieveCache, InsertKeepsTheCachedCopy) {
  SieveCache cache = cache_of(2);
  const auto first = make_page(1);
  cache.insert(1, first);
  cache.insert(1, make_page(1));
  EXPECT_EQ(cache.get(1), first);
  EXPECT_EQ(cache.len(), 1u);
}

TEST(SieveCache, RemoveFreesASlotAndReleasesThePage) {
  SieveCache cache = cache_of(2);
  cache.remove(9);  // not cached: ignored
  auto page = make_page(1);
  cache.insert(1, page);
  cache.insert(2, make_page(2));
  EXPECT_EQ(page.use_count(), 2);
  cache.remove(1);
  EXPECT_EQ(page.use_count(), 1);
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.get(1), nullptr);

  cache.insert(3, make_page(3));  // no eviction needed
  EXPECT_TRUE(cache.contains(2));
  EXPECT_EQ(cache.slot_of(3), 0u);
  EXPECT_EQ(cache.hand(), 0u);
}

TEST(SieveCache, EvictedPagesStayValidForHolders) {
  SieveCache cache = cache_of(1);
  cache.insert(1, make_page(1));
  const auto held = cache.get(1);
  cache.insert(2, make_page(2));
  EXPECT_FALSE(cache.contains(1));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->page_id(), 1u);
  EXPECT_EQ(held.use_count(), 1);
}

// Random inserts, removals and hits over far more ids than slots: every id
// the cache says it holds is found in its slot with its own page, they
// number exactly len, and a removed id is gone.
TEST(SieveCache, IndexStaysConsistentUnderChurn) {
  const std::uint64_t seed = test::storage_seed("SieveCache.IndexStaysConsistentUnderChurn");
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr PageId kIds = 300;
  SieveCache cache = cache_of(50);
  for (int step = 0; step < test::rounds(20000); ++step) {
    const PageId id = static_cast<PageId>(rng() % kIds);
    switch (rng() % 3) {
      case 0: cache.insert(id, make_page(id)); break;
      case 1:
        cache.remove(id);
        ASSERT_FALSE(cache.contains(id)) << "step " << step;
        break;
      case 2: (void)cache.get(id); break;
    }
    std::size_t held = 0;
    std::set<std::size_t> slots;
    for (PageId p = 0; p < kIds; ++p) {
      if (!cache.contains(p)) continue;
      ++held;
      ASSERT_TRUE(slots.insert(*cache.slot_of(p)).second) << "step " << step;
      const auto page = cache.get(p);
      ASSERT_NE(page, nullptr);
      ASSERT_EQ(page->page_id(), p) << "step " << step;
    }
    ASSERT_EQ(held, cache.len()) << "step " << step;
  }
}

TEST(SieveCache, KeysAreFrameOffsets) {
  EXPECT_EQ(SieveCache::key_of(0), 512u);
  EXPECT_EQ(SieveCache::key_of(0xFFFFFFFE), 512u + 0xFFFFFFFEull * 8208u);
}

}  // namespace
}  // namespace roz::buffer
