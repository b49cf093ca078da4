#include "mem/access_log.h"

#include <gtest/gtest.h>

#include <shared_mutex>
#include <vector>

#include "mem/forget.h"
#include "mem/mock_embedder.h"
#include "mem/region_drop.h"
#include "mem/remember.h"
#include "mem/sealed_ann_cache.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

// What the log keeps between flushes: the pending accesses only, minus
// the atoms and regions that went, and never more than its limit (the
// oldest accesses dropped first).
TEST(AccessLog, KeepsOnlyWhatAFlushHasYetToWrite) {
  AccessLog log;
  const std::vector<std::int64_t> first = {1, 2, 3};
  EXPECT_EQ(log.record(7, "t", false, first, 100), 3u);
  EXPECT_EQ(log.record(7, "t", false, std::vector<std::int64_t>{2}, 200), 3u);
  EXPECT_EQ(log.record(8, "u", true, std::vector<std::int64_t>{9}, 150), 4u);
  EXPECT_EQ(log.entry(7, 2)->count, 2u);
  EXPECT_EQ(log.entry(7, 2)->last_access, 200);

  log.drop_atoms(7, std::vector<std::int64_t>{2, 3, 42});
  EXPECT_FALSE(log.entry(7, 2));
  EXPECT_EQ(log.pending_count(), 2u);
  log.drop_region(8);
  EXPECT_FALSE(log.entry(8, 9));
  EXPECT_EQ(log.pending_count(), 1u);

  PendingAccessMap taken = log.take_pending();
  EXPECT_EQ(log.pending_count(), 0u);
  EXPECT_FALSE(log.entry(7, 1));
  // A failed flush puts its accesses back, merged with newer ones.
  EXPECT_EQ(log.record(7, "t", false, std::vector<std::int64_t>{1}, 300), 1u);
  log.restore(std::move(taken));
  EXPECT_EQ(log.entry(7, 1)->count, 2u);
  EXPECT_EQ(log.entry(7, 1)->last_access, 300);

  std::vector<std::int64_t> many;
  for (std::int64_t id = 1000; id < 1000 + static_cast<std::int64_t>(kAccessPendingLimit); ++id) many.push_back(id);
  EXPECT_EQ(log.record(9, "t", false, many, 400), kAccessPendingLimit);
  EXPECT_FALSE(log.entry(7, 1));  // the oldest
  EXPECT_TRUE(log.entry(9, 1000));
}

// Remembering, recalling and forgetting atoms over and over leaves the
// log, and the region's sealed cache, holding the live atoms alone.
TEST_F(MemoryTest, ARememberRecallForgetLoopKeepsNothingOfTheForgotten) {
  auto db = file_database(true);
  auto memory = open(db);
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    const std::string region = encrypted ? "sealed" : "plain";
    auto embedder = std::make_shared<MockEmbedder>(8, Metric::Cosine);
    ASSERT_TRUE(encrypted ? memory->create_encrypted_region(region, embedder) : memory->create_region(region, embedder));
    const std::int64_t region_id = memory->attached_region(region)->region_id;
    std::vector<std::int64_t> all;
    for (int round = 0; round < 30; ++round) {
      std::vector<AtomInput> atoms(20);
      for (std::size_t i = 0; i < atoms.size(); ++i) {
        atoms[i].kind = "fact";
        atoms[i].text = "round " + std::to_string(round) + " note " + std::to_string(i);
      }
      auto ids = memory->remember_batch(region, atoms);
      ASSERT_TRUE(ids) << ids.error().message();
      RecallQuery q;
      q.text = "note";
      q.k = 20;
      auto hits = memory->recall(region, std::move(q));
      ASSERT_TRUE(hits) << hits.error().message();
      ASSERT_TRUE(memory->forget(region, *ids, false));
      for (const std::int64_t id : *ids) {
        EXPECT_FALSE(memory->access_log().entry(region_id, id)) << id;
        all.push_back(id);
      }
      EXPECT_LE(memory->access_log().pending_count(), kAccessFlushBatch + 20);
    }
    if (encrypted) {
      // The state the last recall's build installs, read as the engine's
      // readers read it: under its lock.
      wait_for_sealed_builds(*db);
      AnnCacheState& state = *memory->attached_region(region)->ann_cache;
      std::shared_lock lock(state.lock);
      if (const auto* cache = sealed_cache_of(state); cache != nullptr) {
        for (const std::int64_t id : all) EXPECT_FALSE(cache->rows.contains(id)) << id;
      }
    }
    // A dropped region's accesses go with it.
    AtomInput kept;
    kept.kind = "fact";
    kept.text = "kept note";
    auto id = memory->remember(region, kept, {}, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    RecallQuery q;
    q.text = "kept";
    ASSERT_TRUE(memory->recall(region, std::move(q)));
    EXPECT_TRUE(memory->access_log().entry(region_id, *id));
    ASSERT_TRUE(drop_region(*memory, region));
    EXPECT_FALSE(memory->access_log().entry(region_id, *id));
  }
}

}  // namespace
}  // namespace roz::mem::test
