#include "mem/sealed_ann_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/cancel_scope.h"
#include "mem/evolve.h"
#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "sql/executor/ann/ann_build.h"
#include "json_fixture.h"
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

  // The ids a recall finds, once the build it asked for is in place.
  std::vector<std::int64_t> recall_ids(const std::string& text) {
    std::vector<std::int64_t> out;
    for (const auto& [id, distance] : ranked(text)) out.push_back(id);
    wait_for_sealed_builds(*db);
    return out;
  }

  // (id, distance) in hit order, ranked by distance alone; nothing waited for.
  std::vector<std::pair<std::int64_t, std::optional<float>>> ranked(const std::string& text,
                                                                    const std::string& region = "vault") {
    RecallQuery q;
    q.text = text;
    q.k = 100;
    q.weights = {1.0f, 0.0f, 0.0f, 0.0f};
    auto hits = memory->recall(region, std::move(q));
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::pair<std::int64_t, std::optional<float>>> out;
    if (hits) {
      for (const AtomHit& h : *hits) out.emplace_back(h.id, h.distance);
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

// Holds the worker's sealed builds at the hook, from the first build that
// reaches it until `release`. The hook owns what it uses: the worker may
// still be inside it when the holder goes.
class HeldBuild {
 public:
  HeldBuild() {
    set_sealed_build_hook([state = state_] {
      {
        std::lock_guard lock(state->mu);
        if (!state->entered_set) {
          state->entered_set = true;
          state->entered.set_value();
        }
      }
      state->released.wait();
    });
  }
  ~HeldBuild() {
    set_sealed_build_hook({});
    release();
  }
  void wait_entered() { entered_.wait(); }
  void release() {
    std::lock_guard lock(state_->mu);
    if (!state_->released_set) {
      state_->released_set = true;
      state_->release.set_value();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::promise<void> entered;
    bool entered_set = false;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool released_set = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> entered_ = state_->entered.get_future();
};

// No recall builds the cache: while the worker's build is held, recalls of
// the region rank by the exact scan, the region takes writes, and calls on
// another region run to their end (were any of them waiting for the build,
// this test would never finish). Once the build is in place the region
// ranks as the scan ranked, the write absorbed.
TEST_F(SealedCacheTest, RecallsDuringABuildRankAsTheBuiltCacheAndWaitForNothing) {
  ASSERT_TRUE(memory->create_region("plain", std::make_shared<MockEmbedder>(8, Metric::Cosine)));
  AtomInput note;
  note.kind = "fact";
  note.text = "plain note";
  ASSERT_TRUE(memory->remember("plain", note, {}, std::nullopt));
  const sql::AnnBuildCounts at_start = sql::ann_build_counts();
  const std::vector<std::string> texts = {"word3 shared", "word5", "late shared"};
  std::vector<std::vector<std::pair<std::int64_t, std::optional<float>>>> scanned;
  {
    HeldBuild held;
    EXPECT_EQ(ranked("shared").size(), 8u);
    held.wait_entered();
    add("late shared");
    for (const std::string& text : texts) scanned.push_back(ranked(text));
    EXPECT_EQ(scanned[2].size(), 9u);
    EXPECT_EQ(ranked("plain note", "plain").size(), 1u);
    FetchRequest all;
    auto fetched = memory->fetch("plain", all);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->size(), 1u);
    ASSERT_TRUE(memory->remember("plain", note, {}, std::nullopt));
    EXPECT_EQ(content(), nullptr);
  }
  wait_for_sealed_builds(*db);
  const void* built = content();
  ASSERT_NE(built, nullptr);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(ranked(texts[i]), scanned[i]) << texts[i];
  EXPECT_EQ(content(), built);
  EXPECT_EQ(sql::ann_build_counts().elsewhere, at_start.elsewhere);
  EXPECT_GT(sql::ann_build_counts().on_worker, at_start.on_worker);
}

// Neither a payload update nor an evolve moves a vector: the cache takes
// the changed fields and stays in use.
TEST_F(SealedCacheTest, APayloadUpdateAndAnEvolveKeepTheCache) {
  const std::vector<std::int64_t> all = recall_ids("shared");
  const void* built = content();
  ASSERT_NE(built, nullptr);
  const std::int64_t target = all.front();
  auto updated = memory->update_atom_payload("vault", target, parse(R"({"tag": "changed"})"));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_TRUE(*updated);
  auto evolved = memory->evolve("vault", target, 2, 2.0f);
  ASSERT_TRUE(evolved) << evolved.error().message();
  RecallQuery q;
  q.text = "shared";
  q.k = 100;
  auto hits = memory->recall("vault", std::move(q));
  ASSERT_TRUE(hits) << hits.error().message();
  wait_for_sealed_builds(*db);
  EXPECT_EQ(content(), built);
  const auto hit = std::find_if(hits->begin(), hits->end(), [&](const AtomHit& h) { return h.id == target; });
  ASSERT_NE(hit, hits->end());
  EXPECT_EQ(hit->payload, parse(R"({"tag": "changed"})"));
  EXPECT_EQ(hit->importance, evolved->importance);
}

// A query embedder that trips the recall's token once it has embedded:
// the scan that follows must end the recall.
class CancellingEmbedder : public Embedder {
 public:
  explicit CancellingEmbedder(buffer::SharedCancelToken token) : token_(std::move(token)) {}
  std::size_t dim() const override { return inner_.dim(); }
  Metric metric() const override { return inner_.metric(); }
  std::string_view model_id() const override { return inner_.model_id(); }
  EmbedResult embed_with_cancel(std::span<const std::string> texts, const buffer::SharedCancelToken& token) override {
    return inner_.embed_with_cancel(texts, token);
  }
  EmbedResult embed_queries_with_cancel(std::span<const std::string> texts,
                                        const buffer::SharedCancelToken& token) override {
    auto out = inner_.embed_with_cancel(texts, token);
    if (armed) token_->cancel();
    return out;
  }
  bool armed = false;

 private:
  MockEmbedder inner_{8, Metric::Cosine};
  buffer::SharedCancelToken token_;
};

TEST_F(SealedCacheTest, ARecallCancelledOnceItsQueryIsEmbeddedEnds) {
  auto token = std::make_shared<buffer::CancelToken>();
  auto cancelling = std::make_shared<CancellingEmbedder>(token);
  ASSERT_TRUE(memory->create_encrypted_region("other", cancelling));
  AtomInput a;
  a.kind = "fact";
  a.text = "other shared";
  ASSERT_TRUE(memory->remember("other", a, {}, std::nullopt));
  cancelling->armed = true;
  {
    const core::CancelScope scope(db.get(), token);
    RecallQuery q;
    q.text = "shared";
    auto hits = memory->recall("other", std::move(q));
    ASSERT_FALSE(hits);
    EXPECT_NE(hits.error().message().find("the operation was cancelled"), std::string::npos) << hits.error().message();
  }
  cancelling->armed = false;
  EXPECT_EQ(ranked("shared", "other").size(), 1u);
}

}  // namespace
}  // namespace roz::mem::test
