#include "mem/plaintext_pool_cache.h"

#include <gtest/gtest.h>

#include <functional>

#include "json_fixture.h"
#include "mem/count.h"
#include "mem/evolve.h"
#include "mem/eviction.h"
#include "mem/forget.h"
#include "mem/mock_embedder.h"
#include "mem/recall.h"
#include "mem/reembed.h"
#include "mem/region_attachment.h"
#include "mem/region_drop.h"
#include "mem/remember.h"
#include "mem/text_format.h"
#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

const std::vector<std::string> kWords = {"red", "fox", "blue", "whale", "lazy", "dog", "sky", "tree", "song", "rain"};

// The mock's vectors in another order, under another model.
class ShuffledEmbedder : public Embedder {
 public:
  std::size_t dim() const override { return 16; }
  Metric metric() const override { return Metric::Cosine; }
  std::string_view model_id() const override { return "shuffled"; }
  EmbedResult embed_with_cancel(std::span<const std::string> texts, const buffer::SharedCancelToken& token) override {
    auto vectors = inner_.embed_with_cancel(texts, token);
    if (vectors) {
      for (std::vector<float>& v : *vectors) std::rotate(v.begin(), v.begin() + 5, v.end());
    }
    return vectors;
  }

 private:
  MockEmbedder inner_{16, Metric::Cosine};
};

class PoolCacheTest : public MemoryTest {
 protected:
  void SetUp() override {
    db = file_database(false);
    a = open(db);
    b = open(db);
    ASSERT_TRUE(a->create_region("r", std::make_shared<MockEmbedder>(16, Metric::Cosine)));
    ASSERT_TRUE(b->create_region("r", std::make_shared<MockEmbedder>(16, Metric::Cosine)));
    for (int i = 0; i < 60; ++i) ids.push_back(add(*(i % 2 == 0 ? a : b), i));
  }

  std::int64_t add(Memory& memory, int i) {
    AtomInput atom;
    atom.kind = i % 3 == 0 ? "fact" : i % 3 == 1 ? "note" : "evidence";
    atom.text = kWords[static_cast<std::size_t>(i) % kWords.size()] + " " +
                kWords[static_cast<std::size_t>(i * 7 + 3) % kWords.size()] + " " + std::to_string(i);
    atom.score = static_cast<float>(i % 10) / 10.0f;
    atom.created_at = 1'000'000'000'000 + i;
    if (i % 11 == 5) atom.expires_at = now_micros() - 1'000'000;
    if (i % 13 == 7) atom.expires_at = now_micros() + 3'600'000'000;
    atom.payload = parse("{\"n\":" + std::to_string(i) + "}");
    auto id = memory.remember("r", atom, {}, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : -1;
  }

  std::string table() { return a->attached_region("r")->atom_table; }

  // Each query through the cache against the same query ranked from the
  // rows (a payload filter every atom holds keeps the cache out), hit by
  // hit, in both engines.
  void expect_cache_ranks_as_rows(const std::string& step) {
    for (Memory* memory : {a.get(), b.get()}) {
      for (const char* text : {"red fox", "blue whale sky", "zebra", "rain 12"}) {
        for (bool kinds : {false, true}) {
          RecallQuery q;
          q.text = text;
          q.k = 7;
          q.as_of_micros = 1'000'000'000'100;
          if (kinds) q.kinds = {"fact", "evidence"};
          RecallQuery rows = q;
          rows.payload_filter = parse("{}");
          auto cached = memory->recall("r", std::move(q));
          auto read = memory->recall("r", std::move(rows));
          ASSERT_TRUE(cached) << step << ": " << cached.error().message();
          ASSERT_TRUE(read) << step << ": " << read.error().message();
          ASSERT_EQ(cached->size(), read->size()) << step << " " << text;
          for (std::size_t i = 0; i < cached->size(); ++i) {
            const auto& expires = (*cached)[i].expires_at;
            EXPECT_TRUE(!expires || *expires > now_micros()) << step << ": an expired atom was recalled";
            EXPECT_EQ((*cached)[i].id, (*read)[i].id) << step << " " << text << " at " << i;
            EXPECT_EQ((*cached)[i].relevance, (*read)[i].relevance) << step << " " << text << " at " << i;
            EXPECT_EQ((*cached)[i].distance, (*read)[i].distance) << step << " " << text << " at " << i;
          }
        }
      }
    }
  }

  std::shared_ptr<core::Database> db;
  std::shared_ptr<Memory> a;
  std::shared_ptr<Memory> b;
  std::vector<std::int64_t> ids;
};

// Every write path, by either engine or by plain SQL, leaves the cache as
// a fresh read of the rows would rank: the cache follows the database's
// record of changed rows, read again in the recall's snapshot, and never
// needs to read the region again.
TEST_F(PoolCacheTest, EveryWriteLeavesItRankingAsTheRows) {
  expect_cache_ranks_as_rows("filled");
  const auto cache = PlaintextPoolCache::of(*db, *a->attached_region("r"));
  ASSERT_TRUE(cache->generation());
  const std::uint64_t built = cache->rebuilds();
  const std::string t = table();
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"remember", [&] { ids.push_back(add(*a, 60)); }},
      {"remember by the other engine", [&] { ids.push_back(add(*b, 61)); }},
      {"forget", [&] { ASSERT_TRUE(b->forget("r", std::vector<std::int64_t>{ids[3], ids[4]}, false)); }},
      {"evict", [&] { ASSERT_TRUE(a->evict("r", EvictLowImportance{0.15f, 1.0f})); }},
      {"payload update", [&] { ASSERT_TRUE(a->update_atom_payload("r", ids[9], parse("{\"n\":-1}"))); }},
      {"evolve", [&] { ASSERT_TRUE(b->evolve("r", ids[12], 3, 2.0f)); }},
      {"supersede", [&] { ASSERT_TRUE(a->link("r", ids[30], ids[6], EdgeKind::Supersedes, 1.0f, std::nullopt)); }},
      {"unlink", [&] { ASSERT_TRUE(b->unlink("r", ids[30], ids[6], EdgeKind::Supersedes)); }},
      {"access statistics", [&] { ASSERT_TRUE(a->flush_access_stats()); }},
      {"SQL importance", [&] { exec(db, "UPDATE " + t + " SET score = 0.95 WHERE id = " + std::to_string(ids[20])); }},
      {"SQL text", [&] { exec(db, "UPDATE " + t + " SET text_content = 'zebra zebra' WHERE id = " + std::to_string(ids[21])); }},
      {"SQL expiry", [&] { exec(db, "UPDATE " + t + " SET expires_at = CAST(1 AS TIMESTAMP) WHERE id = " + std::to_string(ids[22])); }},
      {"SQL supersedes edge", [&] {
         exec(db, "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (" + std::to_string(ids[40]) + ", " +
                      std::to_string(ids[0]) + ", 'supersedes')");
       }},
      {"SQL delete", [&] { exec(db, "DELETE FROM " + t + " WHERE id = " + std::to_string(ids[24])); }},
      {"SQL insert into another region", [&] {
         exec(db, "INSERT INTO " + t + " (id, region_id, kind, embedding, payload, text_content, created_at, "
                  "accessed_at) SELECT 900000, region_id + 1000, kind, embedding, payload, 'red fox', created_at, "
                  "accessed_at FROM " + t + " WHERE id = " + std::to_string(ids[1]));
       }},
      {"re-embedding", [&] {
         ASSERT_TRUE(a->reembed_region("r", std::make_shared<ShuffledEmbedder>()));
         ASSERT_TRUE(attach_existing_region(*b, "r", std::make_shared<ShuffledEmbedder>()));
       }},
  };
  for (const Step& step : steps) {
    step.write();
    expect_cache_ranks_as_rows(step.name);
  }
  EXPECT_EQ(cache->rebuilds(), built) << "the record named every change";
}

// A commit that changes more atoms than it pays to read again one by one
// has the region read whole.
TEST_F(PoolCacheTest, ALargeChangeIsReadWhole) {
  expect_cache_ranks_as_rows("filled");
  const auto cache = PlaintextPoolCache::of(*db, *a->attached_region("r"));
  const std::uint64_t built = cache->rebuilds();
  std::vector<AtomInput> batch;
  for (int i = 0; i < 1100; ++i) {
    AtomInput atom;
    atom.kind = "fact";
    atom.text = kWords[static_cast<std::size_t>(i) % kWords.size()] + " batch " + std::to_string(i);
    atom.payload = parse("{}");
    batch.push_back(std::move(atom));
  }
  ASSERT_TRUE(b->remember_batch("r", batch));
  expect_cache_ranks_as_rows("batch");
  EXPECT_EQ(cache->rebuilds(), built + 1);
}

// Remembering, recalling and forgetting atoms of new words leaves the
// cache holding what it held: a word goes with the last atom holding it.
// A cache refused for its size is read again once forgets shrink the
// region below the bound.
TEST_F(PoolCacheTest, ForgottenWordsGoAndARefusalIsLiftedByForgets) {
  expect_cache_ranks_as_rows("filled");
  const auto cache = PlaintextPoolCache::of(*db, *a->attached_region("r"));
  const auto recall = [&](const std::string& text) {
    RecallQuery q;
    q.text = text;
    q.k = 3;
    auto hits = a->recall("r", std::move(q));
    ASSERT_TRUE(hits) << hits.error().message();
  };
  recall("red");
  const std::size_t words = cache->words();
  const std::size_t bytes = cache->bytes();
  for (int round = 0; round < 200; ++round) {
    AtomInput atom;
    atom.kind = "fact";
    atom.text = format_text("w{}a w{}b w{}c", round, round, round);
    auto id = a->remember("r", atom, {}, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    recall(format_text("w{}a", round));
    EXPECT_EQ(cache->words(), words + 3) << round;
    ASSERT_TRUE(b->forget("r", std::vector<std::int64_t>{*id}, false));
    recall("red");
    ASSERT_EQ(cache->words(), words) << round;
    ASSERT_EQ(cache->bytes(), bytes) << round;
  }

  cache->limit_bytes(2 * bytes);
  std::vector<AtomInput> batch;
  for (int i = 0; i < 300; ++i) {
    AtomInput atom;
    atom.kind = "fact";
    atom.text = format_text("{} grown {}", kWords[static_cast<std::size_t>(i) % kWords.size()], i);
    atom.payload = parse("{}");
    batch.push_back(std::move(atom));
  }
  auto grown = b->remember_batch("r", batch);
  ASSERT_TRUE(grown) << grown.error().message();
  expect_cache_ranks_as_rows("grown past the bound");
  EXPECT_TRUE(cache->refused());
  EXPECT_EQ(cache->words(), 0u);
  const std::uint64_t built = cache->rebuilds();
  ASSERT_TRUE(a->forget("r", *grown, false));
  expect_cache_ranks_as_rows("shrunk below it");
  EXPECT_FALSE(cache->refused());
  EXPECT_EQ(cache->rebuilds(), built + 1);
  EXPECT_EQ(cache->words(), words);
}

// Dropping the region lets its cache go.
TEST_F(PoolCacheTest, DroppingTheRegionLetsItsCacheGo) {
  expect_cache_ranks_as_rows("filled");
  const RegionHandle handle = *a->attached_region("r");
  EXPECT_TRUE(PlaintextPoolCache::of(*db, handle)->generation());
  ASSERT_TRUE(drop_region(*a, "r"));
  EXPECT_FALSE(PlaintextPoolCache::of(*db, handle)->generation());
}

}  // namespace
}  // namespace roz::mem::test
