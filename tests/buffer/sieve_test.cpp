#include "buffer/sieve.h"

#include <optional>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/seed.h"

namespace roz::buffer {
namespace {

page::SharedPage make_page(PageId id) { return std::make_shared<page::Page>(id, page::PageType::Leaf, 1); }

SieveCache cache_of(std::size_t capacity, bool keep_hashes = false) {
  auto cache = SieveCache::with_capacity(capacity, keep_hashes);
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

page::SharedPage page_with_hash(PageId id, std::uint8_t fill) {
  auto page = make_page(id);
  SieveCache::PageHash hash;
  hash.fill(fill);
  hash[0] = static_cast<std::uint8_t>(id);
  page->set_page_hash(hash);
  return page;
}

SieveCache::PageHash hash_of(const page::SharedPage& page) {
  SieveCache::PageHash hash;
  std::copy(page->page_hash().begin(), page->page_hash().end(), hash.begin());
  return hash;
}

TEST(SieveCache, KnowsTheHashOfTheContentLastCachedUnderAnIdUntilItIsRemoved) {
  SieveCache cache = cache_of(1, true);
  const auto first = page_with_hash(1, 0xA1);
  cache.insert(1, first);
  EXPECT_EQ(cache.known_hash(1), hash_of(first));
  cache.insert(1, page_with_hash(1, 0xFF));  // the cached copy stays, and its hash
  EXPECT_EQ(cache.known_hash(1), hash_of(first));
  cache.insert(2, page_with_hash(2, 0xB2));  // evicts page 1
  ASSERT_FALSE(cache.contains(1));
  EXPECT_EQ(cache.known_hash(1), hash_of(first));
  cache.remove(1);  // content under id 1 may change: the hash goes
  EXPECT_EQ(cache.known_hash(1), std::nullopt);

  const auto second = page_with_hash(1, 0xC3);
  cache.insert(1, second);
  EXPECT_EQ(cache.known_hash(1), hash_of(second));
  cache.remove(1);
  cache.insert(1, page_with_hash(1, 0xE5));
  EXPECT_EQ(cache.known_hash(1), hash_of(page_with_hash(1, 0xE5)));
  EXPECT_EQ(hash_of(cache.get(1)), hash_of(page_with_hash(1, 0xE5)));

  // Far apart ids, the largest one included, each in a chunk of its own.
  for (const PageId id : {PageId{1023}, PageId{1024}, PageId{0xFFFFFFFE}}) {
    const auto page = page_with_hash(id, 0x5A);
    cache.insert(id, page);
    EXPECT_EQ(cache.known_hash(id), hash_of(page)) << id;
  }
  EXPECT_EQ(cache.known_hash(1025), std::nullopt);

  SieveCache plain = cache_of(1);
  plain.insert(1, first);
  EXPECT_EQ(plain.known_hash(1), std::nullopt);
  EXPECT_EQ(plain.hash_store_bytes(), 0u);
}

// Random inserts of new content, removals and hits over far more ids than
// slots: every id the cache says it holds is found in its slot with its own
// page, they number exactly len, and a removed id is gone; a retained hash
// is known for every id cached since its last removal, never for one
// removed since, and is always the hash of the content last cached under
// the id.
TEST(SieveCache, IndexStaysConsistentUnderChurn) {
  const std::uint64_t seed = test::storage_seed("SieveCache.IndexStaysConsistentUnderChurn");
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr PageId kIds = 300;
  SieveCache cache = cache_of(50, true);
  struct Expected {
    std::optional<SieveCache::PageHash> last;
    bool removed = false;
  };
  std::vector<Expected> expected(kIds);
  int retained_seen = 0;
  for (int step = 0; step < test::rounds(20000); ++step) {
    const PageId id = static_cast<PageId>(rng() % kIds);
    switch (rng() % 3) {
      case 0: {
        const auto page = page_with_hash(id, static_cast<std::uint8_t>(rng()));
        if (!cache.contains(id)) expected[id] = {hash_of(page), false};  // else the cached copy stays
        cache.insert(id, page);
        break;
      }
      case 1:
        cache.remove(id);
        expected[id].removed = true;
        ASSERT_FALSE(cache.contains(id)) << "step " << step;
        break;
      case 2: (void)cache.get(id); break;
    }
    std::size_t held = 0;
    std::set<std::size_t> slots;
    for (PageId p = 0; p < kIds; ++p) {
      const auto known = cache.known_hash(p);
      if (known && !cache.contains(p)) ++retained_seen;
      ASSERT_EQ(known, expected[p].removed ? std::nullopt : expected[p].last) << "step " << step << " id " << p;
      if (!cache.contains(p)) continue;
      ++held;
      ASSERT_TRUE(slots.insert(*cache.slot_of(p)).second) << "step " << step;
      const auto page = cache.get(p);
      ASSERT_NE(page, nullptr);
      ASSERT_EQ(page->page_id(), p) << "step " << step;
    }
    ASSERT_EQ(held, cache.len()) << "step " << step;
  }
  EXPECT_GT(retained_seen, 0);
}

TEST(SieveCache, KeysAreFrameOffsets) {
  EXPECT_EQ(SieveCache::key_of(0), 512u);
  EXPECT_EQ(SieveCache::key_of(0xFFFFFFFE), 512u + 0xFFFFFFFEull * 8208u);
}

}  // namespace
}  // namespace roz::buffer
