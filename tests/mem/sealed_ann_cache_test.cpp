#include "mem/sealed_ann_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

class SealedCacheTest : public MemoryTest {
 protected:
  void SetUp() override {
    db = file_database(true);
    memory = open(db);
    ASSERT_TRUE(memory->create_encrypted_region("vault", std::make_shared<MockEmbedder>(8, Metric::Cosine)));
    for (int i = 0; i < 8; ++i) add("word" + std::to_string(i) + " shared");
  }

  std::int64_t add(const std::string& text) {
    AtomInput a;
    a.kind = "fact";
    a.text = text;
    auto id = memory->remember("vault", a, {}, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : -1;
  }

  std::vector<std::int64_t> recall_ids(const std::string& text) {
    RecallQuery q;
    q.text = text;
    q.k = 100;
    auto hits = memory->recall("vault", std::move(q));
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::int64_t> out;
    if (hits) {
      for (const AtomHit& h : *hits) out.push_back(h.id);
    }
    return out;
  }

  const void* content() { return memory->attached_region("vault")->ann_cache->content.get(); }

  std::shared_ptr<core::Database> db;
  std::shared_ptr<Memory> memory;
};

TEST_F(SealedCacheTest, RememberAdvancesTheCacheWithoutARebuild) {
  EXPECT_EQ(content(), nullptr);
  EXPECT_EQ(recall_ids("shared").size(), 8u);
  const void* built = content();
  ASSERT_NE(built, nullptr);
  const std::uint64_t generation = db->key_stores().store_mutations();
  const std::int64_t fresh = add("brand new shared");
  EXPECT_EQ(db->key_stores().store_mutations(), generation + 1);
  EXPECT_EQ(content(), built);
  // The new atom is found through the exact tail; the index stays.
  const auto found = recall_ids("brand new");
  EXPECT_NE(std::find(found.begin(), found.end(), fresh), found.end());
  EXPECT_EQ(content(), built);
  // Past a quarter of the index's points the next recall rebuilds.
  add("second");
  add("third");
  EXPECT_EQ(recall_ids("shared").size(), 11u);
  EXPECT_NE(content(), built);
}

TEST_F(SealedCacheTest, FlushingAccessStatisticsKeepsTheCache) {
  const auto before = recall_ids("shared");
  const void* built = content();
  ASSERT_NE(built, nullptr);
  const auto table = resolve_atom_table(*db, "memory_atoms_d8_cosine_enc");
  ASSERT_TRUE(table);
  ASSERT_TRUE(memory->flush_access_stats());
  const auto written = resolve_atom_table(*db, "memory_atoms_d8_cosine_enc");
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written == *table);  // the rows were written
  EXPECT_EQ(rows(db, "SELECT count(*) FROM memory_atoms_d8_cosine_enc WHERE access_count = 1"), "Integer(8)");
  EXPECT_EQ(content(), built);
  // The same atoms (their order moves with recency as time passes).
  auto after = recall_ids("shared");
  std::sort(after.begin(), after.end());
  auto expected = before;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(after, expected);
  EXPECT_EQ(content(), built);
}

TEST_F(SealedCacheTest, ErasingAnAtomKeyEmptiesTheCacheThroughTheListener) {
  const auto before = recall_ids("word3");
  ASSERT_NE(content(), nullptr);
  const std::int64_t victim = before.front();
  auto row = rows(db, "SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = " + std::to_string(victim));
  const auto bar = row.find('|');
  ASSERT_NE(bar, std::string::npos) << row;
  const auto number = [](std::string text) { return std::stoull(text.substr(text.find('(') + 1)); };
  const core::AtomBinding binding{static_cast<std::uint64_t>(victim),
                                  static_cast<std::uint32_t>(number(row.substr(0, bar))), number(row.substr(bar + 1))};
  core::KeyChangeContext context;
  ASSERT_TRUE(db->key_stores().tombstone_atom_keys(context, std::span(&binding, 1)));
  EXPECT_EQ(content(), nullptr);
  const auto after = recall_ids("word3");
  EXPECT_EQ(after.size(), before.size() - 1);
  EXPECT_EQ(std::find(after.begin(), after.end(), victim), after.end());
}

}  // namespace
}  // namespace roz::mem::test
