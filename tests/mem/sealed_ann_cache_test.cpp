#include "mem/sealed_ann_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/cancel_scope.h"
#include "mem/evolve.h"
#include "mem/forget.h"
#include "mem/idempotency.h"
#include "mem/maintenance_forget.h"
#include "mem/region_drop.h"
#include "mem/mock_embedder.h"
#include "mem/remember.h"
#include "platform/fault_injection.h"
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

  std::int64_t add(const std::string& text, const std::string& region = "vault") {
    AtomInput a;
    a.kind = "fact";
    a.text = text;
    auto id = memory->remember(region, a, {}, std::nullopt);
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

  const void* content(const std::string& region = "vault") {
    return memory->attached_region(region)->ann_cache->content.get();
  }
  const SealedAnnCache* cache(const std::string& region = "vault") {
    return sealed_cache_of(*memory->attached_region(region)->ann_cache);
  }
  bool current(const std::string& region = "vault") {
    auto source = current_sealed_source(*db, *memory->attached_region(region));
    EXPECT_TRUE(source) << source.error().message();
    return source && source->has_value();
  }

  // Whether the region's cache holds nothing of the atom: no cached row,
  // and its point, if the index has one, out with a zeroed vector.
  ::testing::AssertionResult holds_nothing_of(std::int64_t id) {
    const SealedAnnCache* c = cache();
    if (c == nullptr) return ::testing::AssertionFailure() << "no cache";
    if (c->rows.contains(id)) return ::testing::AssertionFailure() << "a cached row of " << id;
    const auto ids = c->index.row_ids();
    const auto at = std::find(ids.begin(), ids.end(), static_cast<std::uint64_t>(id));
    if (at == ids.end()) return ::testing::AssertionSuccess();
    const auto point = static_cast<std::uint64_t>(at - ids.begin());
    const auto vector = c->index.index().points.vector(point);
    if (!c->index.index().is_removed(point)) return ::testing::AssertionFailure() << id << " still indexed";
    if (!std::all_of(vector.begin(), vector.end(), [](float x) { return x == 0.0f; })) {
      return ::testing::AssertionFailure() << id << "'s vector kept";
    }
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<core::Database> db;
  std::shared_ptr<Memory> memory;
};

TEST_F(SealedCacheTest, RememberAdvancesTheCacheWithoutARebuild) {
  EXPECT_EQ(content(), nullptr);
  EXPECT_EQ(recall_ids("shared").size(), 8u);
  const void* built = content();
  ASSERT_NE(built, nullptr);
  const auto region = static_cast<std::uint64_t>(memory->attached_region("vault")->region_id);
  const std::uint64_t generation = db->key_stores().sealed_changes(region);
  const std::int64_t fresh = add("brand new shared");
  EXPECT_EQ(db->key_stores().sealed_changes(region), generation + 1);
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

// An erased key takes its atom out of the cache at once, through the
// listener; an erasure naming no region leaves the cache stale as well.
TEST_F(SealedCacheTest, AnErasedKeyTakesItsAtomOutOfTheCache) {
  const auto before = recall_ids("word3");
  const void* built = content();
  ASSERT_NE(built, nullptr);
  const std::int64_t victim = before.front();
  auto row = rows(db, "SELECT key_slot, key_gen FROM memory_atoms_d8_cosine_enc WHERE id = " + std::to_string(victim));
  const auto bar = row.find('|');
  ASSERT_NE(bar, std::string::npos) << row;
  const auto number = [](std::string text) { return std::stoull(text.substr(text.find('(') + 1)); };
  const core::AtomBinding binding{static_cast<std::uint64_t>(victim),
                                  static_cast<std::uint32_t>(number(row.substr(0, bar))), number(row.substr(bar + 1))};
  core::KeyChangeContext context;
  ASSERT_TRUE(db->key_stores().tombstone_atom_keys(context, std::span(&binding, 1)));
  EXPECT_EQ(content(), built);
  EXPECT_TRUE(holds_nothing_of(victim));
  EXPECT_FALSE(current());
  const auto after = recall_ids("word3");
  EXPECT_EQ(after.size(), before.size() - 1);
  EXPECT_EQ(std::find(after.begin(), after.end(), victim), after.end());
}

// Forgetting or evicting atoms keeps the cache, current, without them:
// nothing of them stays in it, and recalls rank as the exact scan does.
TEST_F(SealedCacheTest, AForgetOrAnEvictionKeepsTheCacheWithoutTheAtoms) {
  struct Case {
    const char* name;
    std::function<std::string(std::int64_t)> remove;  // "ok" or the error's message
  };
  const Case cases[] = {
      {"forget", [&](std::int64_t id) { return outcome(memory->forget("vault", std::vector{id}, false)); }},
      {"forget with dependents",
       [&](std::int64_t id) { return outcome(memory->forget_cascading("vault", std::vector{id}, false)); }},
      {"erase (eviction's deletion)",
       [&](std::int64_t id) { return outcome(memory->erase_atoms("vault", std::vector{id}, db->cancel_token())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = recall_ids("shared");
    ASSERT_TRUE(current());
    const void* built = content();
    const std::int64_t victim = before.front();
    ASSERT_EQ(c.remove(victim), "ok");
    EXPECT_EQ(content(), built);
    EXPECT_TRUE(current());
    EXPECT_TRUE(holds_nothing_of(victim));
    const auto through_cache = ranked("shared");
    EXPECT_EQ(std::find_if(through_cache.begin(), through_cache.end(), [&](auto& h) { return h.first == victim; }),
              through_cache.end());
    // The same ranking from the exact scan, the cache cleared.
    (void)clear_sealed_cache(*memory->attached_region("vault")->ann_cache);
    EXPECT_EQ(ranked("shared"), through_cache);
    wait_for_sealed_builds(*db);
  }
}

// Two encrypted regions of one shape share an atom table; the writes of
// either, taken in turn, keep both caches current.
TEST_F(SealedCacheTest, TwoRegionsWrittenInTurnKeepTheirCaches) {
  ASSERT_TRUE(memory->create_encrypted_region("other", std::make_shared<MockEmbedder>(8, Metric::Cosine)));
  std::vector<std::int64_t> theirs;
  for (int i = 0; i < 8; ++i) {
    AtomInput a;
    a.kind = "fact";
    a.text = "their" + std::to_string(i) + " shared";
    theirs.push_back(*memory->remember("other", a, {}, std::nullopt));
  }
  const auto mine_ids = recall_ids("shared");
  (void)ranked("shared", "other");
  wait_for_sealed_builds(*db);
  const void* mine = content();
  const void* other = content("other");
  ASSERT_TRUE(current());
  ASSERT_TRUE(current("other"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    add("mine " + std::to_string(round));
    AtomInput a;
    a.kind = "fact";
    a.text = "theirs " + std::to_string(round);
    ASSERT_TRUE(memory->remember("other", a, {}, std::nullopt));
    ASSERT_TRUE(memory->forget("other", std::vector{theirs[round]}, false));
    ASSERT_TRUE(memory->update_atom_payload("vault", mine_ids[round], parse(R"({"round": 1})")));
    EXPECT_TRUE(current());
    EXPECT_TRUE(current("other"));
  }
  EXPECT_EQ(content(), mine);
  EXPECT_EQ(content("other"), other);
  // A write the engine did not make moves the table alone: both go stale.
  exec(db, "UPDATE memory_atoms_d8_cosine_enc SET score = 0.25");
  EXPECT_FALSE(current());
  EXPECT_FALSE(current("other"));
}
// A region's tail is its own atoms above the index: another region's
// appends (atom ids come from one sequence for the database) never make
// it outgrow the index. The index holds 8 or more points, so its tail
// takes 2 of the region's own atoms.
TEST_F(SealedCacheTest, AnotherRegionsAppendsNeverOutgrowTheTail) {
  ASSERT_TRUE(memory->create_encrypted_region("other", std::make_shared<MockEmbedder>(8, Metric::Cosine)));
  struct Case {
    const char* name;
    std::size_t theirs;  // appended in the other region, sharing the atom table
    std::size_t mine;
    bool rebuilt;
  };
  const Case cases[] = {
      {"2,100 of another region's, then one of its own", 2100, 1, false},
      {"two of its own", 0, 2, false},
      {"three of its own", 0, 3, true},
  };
  std::size_t atoms = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)clear_sealed_cache(*memory->attached_region("vault")->ann_cache);
    ASSERT_EQ(recall_ids("shared").size(), atoms);
    const void* built = content();
    ASSERT_NE(built, nullptr);
    std::vector<AtomInput> theirs(c.theirs);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      theirs[i].kind = "fact";
      theirs[i].text = "their note " + std::to_string(i);
    }
    if (!theirs.empty()) {
      ASSERT_TRUE(memory->remember_batch("other", theirs));
    }
    std::vector<std::int64_t> mine;
    for (std::size_t i = 0; i < c.mine; ++i) mine.push_back(add("mine shared " + std::to_string(atoms + i)));
    atoms += c.mine;
    const auto found = recall_ids("shared");
    EXPECT_EQ(found.size(), atoms);
    for (const std::int64_t id : mine) EXPECT_NE(std::find(found.begin(), found.end(), id), found.end()) << id;
    EXPECT_EQ(content() != built, c.rebuilt);
    EXPECT_TRUE(current());
  }
}

// The engine's writes of one region keep the other regions' states
// current, in its atom table and in another, however the write ends: a
// batch that fails after its keys were drawn (and one cancelled while it
// rolls back), a write cancelled after its commit, a maintenance forget
// and re-embeddings. The written region's own state moves past a write
// that changed nothing.
TEST_F(SealedCacheTest, OtherRegionsStayCurrentPastEveryWriteOfARegion) {
  ASSERT_TRUE(memory->create_encrypted_region("wide", std::make_shared<MockEmbedder>(16, Metric::Cosine)));
  for (int i = 0; i < 8; ++i) add("wide" + std::to_string(i) + " shared", "wide");
  // Two atoms of this kind in one batch: the second INSERT fails.
  exec(db, "CREATE UNIQUE INDEX one_clash ON memory_atoms_d8_cosine_enc (kind) WHERE kind = 'clash'");
  auto cancel = std::make_shared<buffer::CancelToken>();
  db->set_cancel(cancel);
  // Trips the token when the keys it names are erased, while armed.
  std::function<bool(const std::vector<std::uint64_t>&)> trips_on;
  auto listener = std::make_shared<core::AtomKeyListener>([&](const std::vector<std::uint64_t>& ids) {
    if (trips_on && trips_on(ids)) cancel->cancel();
    return std::vector<core::OpaqueValue>{};
  });
  db->key_stores().add_atom_listener(listener);
  const auto atom = [](std::string kind, std::string text) {
    AtomInput a;
    a.kind = std::move(kind);
    a.text = std::move(text);
    return a;
  };
  struct Case {
    const char* name;
    std::function<void(const std::vector<std::int64_t>& theirs)> write;
    bool keeps_its_own;    // the written region's state stays current
    bool changes_nothing;  // of the written region
  };
  const Case cases[] = {
      {"a batch that fails after drawing its keys",
       [&](const std::vector<std::int64_t>&) {
         const AtomInput clash[] = {atom("clash", "one"), atom("clash", "two")};
         EXPECT_EQ(outcome(memory->remember_batch("other", clash)).rfind("unique", 0), 0u);
       },
       true, true},
      {"the same, cancelled while it rolls back",
       [&](const std::vector<std::int64_t>&) {
         trips_on = [](const std::vector<std::uint64_t>&) { return true; };
         const AtomInput clash[] = {atom("clash", "one"), atom("clash", "two")};
         EXPECT_EQ(outcome(memory->remember_batch("other", clash)).rfind("unique", 0), 0u);
       },
       true, true},
      {"a replacing write cancelled after its commit",
       [&](const std::vector<std::int64_t>&) {
         auto first = memory->remember_replacing_keyed("other", atom("fact", "first"), "key");
         ASSERT_TRUE(first) << first.error().message();
         trips_on = [id = static_cast<std::uint64_t>(first->id)](const std::vector<std::uint64_t>& ids) {
           return std::find(ids.begin(), ids.end(), id) != ids.end();
         };
         auto second = memory->remember_replacing_keyed("other", atom("fact", "second"), "key");
         EXPECT_TRUE(second) << second.error().message();
         EXPECT_TRUE(cancel->is_set());
       },
       true, false},
      {"a maintenance forget",
       [&](const std::vector<std::int64_t>& theirs) {
         EXPECT_EQ(outcome(maintenance_forget(db, "other", std::vector{theirs[0], theirs[1]}, false)), "ok");
       },
       true, false},
      {"a re-embedding to a model of another dimension",
       [&](const std::vector<std::int64_t>&) {
         EXPECT_EQ(outcome(memory->reembed_region("other", std::make_shared<MockEmbedder>(16, Metric::Cosine))), "ok");
       },
       false, false},
      {"a re-embedding to another model of the same shape",
       [&](const std::vector<std::int64_t>&) {
         EXPECT_EQ(outcome(memory->reembed_region("other", test::embedder(8, Metric::Cosine, "another-model"))), "ok");
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(memory->create_encrypted_region("other", std::make_shared<MockEmbedder>(8, Metric::Cosine)));
    std::vector<std::int64_t> theirs;
    for (int i = 0; i < 8; ++i) theirs.push_back(add("their" + std::to_string(i) + " shared", "other"));
    for (const char* region : {"vault", "wide", "other"}) (void)ranked("shared", region);
    wait_for_sealed_builds(*db);
    const void* mine = content();
    const void* wide = content("wide");
    const void* theirs_built = content("other");
    const auto vault_ranked = ranked("shared");
    const auto wide_ranked = ranked("shared", "wide");
    const auto other_ranked = ranked("shared", "other");
    ASSERT_TRUE(current() && current("wide") && current("other"));
    c.write(theirs);
    trips_on = nullptr;
    cancel->reset();
    EXPECT_TRUE(current());
    EXPECT_TRUE(current("wide"));
    EXPECT_EQ(content(), mine);
    EXPECT_EQ(content("wide"), wide);
    EXPECT_EQ(ranked("shared"), vault_ranked);
    EXPECT_EQ(ranked("shared", "wide"), wide_ranked);
    if (c.keeps_its_own) {
      EXPECT_TRUE(current("other"));
      EXPECT_EQ(content("other"), theirs_built);
    }
    if (c.changes_nothing) {
      EXPECT_EQ(ranked("shared", "other"), other_ranked);
    }
    wait_for_sealed_builds(*db);
    ASSERT_TRUE(drop_region(*memory, "other"));
  }
  db->set_cancel(nullptr);
}

// Holds the first of the worker's sealed builds that reaches the hook (by
// default the one after the scan) until `release`; later builds pass. The
// hook owns what it uses: the worker may still be inside it when the
// holder goes.
class HeldBuild {
 public:
  using HookSetter = void (*)(std::function<void()>);
  explicit HeldBuild(HookSetter set = set_sealed_build_hook) : set_(set) {
    set_([state = state_] {
      {
        std::lock_guard lock(state->mu);
        if (state->entered_set) return;
        state->entered_set = true;
        state->entered.set_value();
      }
      state->released.wait();
    });
  }
  ~HeldBuild() {
    set_({});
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
  HookSetter set_;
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

// An id a rolled-back write had drawn is handed out again; when the write
// that takes it commits before a build reads the region, the build holds
// the atom, and the rollback's erasure of the pending key, logged as a
// removal, must not take it out: every live atom is in the installed
// cache, indexed or in its tail.
TEST_F(SealedCacheTest, AnIdHandedOutAgainDuringABuildStaysInTheCache) {
  exec(db, "CREATE UNIQUE INDEX one_clash ON memory_atoms_d8_cosine_enc (kind) WHERE kind = 'clash'");
  std::vector<AtomInput> clash(2);
  for (AtomInput& a : clash) {
    a.kind = "clash";
    a.text = "clash shared";
  }
  std::vector<std::int64_t> reused;
  {
    HeldBuild held(set_sealed_scan_hook);
    (void)ranked("shared");
    held.wait_entered();
    EXPECT_EQ(outcome(memory->remember_batch("vault", clash)).rfind("unique", 0), 0u);
    clash[1].kind = "fact";
    clash[0].kind = "fact";
    auto ids = memory->remember_batch("vault", clash);
    ASSERT_TRUE(ids) << ids.error().message();
    reused = *ids;
  }
  wait_for_sealed_builds(*db);
  ASSERT_NE(content(), nullptr);
  EXPECT_TRUE(current());
  FetchRequest all;
  all.limit = 1000;
  auto live = memory->fetch("vault", all);
  ASSERT_TRUE(live) << live.error().message();
  ASSERT_EQ(live->size(), 10u);
  const SealedAnnCache* built = cache();
  for (const AtomHit& hit : *live) {
    const bool indexed = built->rows.contains(hit.id);
    const bool in_tail = static_cast<std::uint64_t>(hit.id) > built->index.max_row_id();
    EXPECT_TRUE(indexed || in_tail) << hit.id;
  }
  for (const std::int64_t id : reused) EXPECT_TRUE(built->rows.contains(id)) << id << " was read by the build";
  const auto found = recall_ids("clash shared");
  for (const std::int64_t id : reused) EXPECT_NE(std::find(found.begin(), found.end(), id), found.end()) << id;
}

// A region's build does not wait behind another's: with one build held, a
// second region's starts with nobody waiting for it; and with both held, a
// wait for a third region's build waits for that build alone.
TEST_F(SealedCacheTest, WaitingForARegionsBuildWaitsForNoOther) {
  ASSERT_TRUE(memory->create_encrypted_region("other", std::make_shared<MockEmbedder>(8, Metric::Cosine)));
  ASSERT_TRUE(memory->create_encrypted_region("third", std::make_shared<MockEmbedder>(8, Metric::Cosine)));
  add("their note", "other");
  add("a third note", "third");
  HeldBuild held;
  (void)ranked("shared");
  held.wait_entered();
  HeldBuild other_held(set_sealed_scan_hook);
  (void)ranked("shared", "other");
  other_held.wait_entered();
  (void)ranked("shared", "third");
  // Were it waiting for either held build, this would never return.
  wait_for_sealed_build(*db, *memory->attached_region("third"));
  EXPECT_TRUE(current("third"));
  EXPECT_FALSE(current("other"));
  EXPECT_EQ(content(), nullptr);
  other_held.release();
  wait_for_sealed_build(*db, *memory->attached_region("other"));
  EXPECT_TRUE(current("other"));
  EXPECT_EQ(content(), nullptr);
  held.release();
  wait_for_sealed_build(*db, *memory->attached_region("vault"));
  EXPECT_NE(content(), nullptr);
}

// A build that runs out of memory (here opening the region's atoms) ends
// that build alone: the region is recalled exactly meanwhile, and the
// next recall's request builds it.
TEST_F(SealedCacheTest, ABuildThatRunsOutOfMemoryIsTriedAgainByTheNextRecall) {
  std::vector<std::pair<std::int64_t, std::optional<float>>> exact;
  {
    HeldBuild held(set_sealed_scan_hook);
    exact = ranked("shared");
    held.wait_entered();
    platform::arm_fault(platform::kCipherContextFaultSite, 0, platform::FaultKind::OutOfMemory);
  }
  wait_for_sealed_builds(*db);
  const bool fired = platform::fault_fired();
  platform::disarm_fault();
  ASSERT_TRUE(fired);
  EXPECT_EQ(content(), nullptr);
  EXPECT_EQ(ranked("shared"), exact);
  wait_for_sealed_builds(*db);
  EXPECT_NE(content(), nullptr);
  EXPECT_EQ(ranked("shared"), exact);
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

// The writes made while the worker builds are taken into the build before
// it is installed: the atoms forgotten are not in it, the payload updated
// is, an atom appended is found by the tail. A write the engine did not
// make meanwhile leaves the build uninstalled.
TEST_F(SealedCacheTest, ABuildTakesInTheWritesMadeWhileItRan) {
  struct Case {
    const char* name;
    bool engine_writes;
  };
  for (const Case& c : {Case{"engine writes", true}, Case{"a plain SQL write", false}}) {
    SCOPED_TRACE(c.name);
    (void)clear_sealed_cache(*memory->attached_region("vault")->ann_cache);
    const auto all = ranked("shared");
    wait_for_sealed_builds(*db);
    const std::int64_t forgotten = all[0].first;
    const std::int64_t updated = all[1].first;
    std::int64_t appended = 0;
    {
      HeldBuild held;
      (void)clear_sealed_cache(*memory->attached_region("vault")->ann_cache);
      (void)ranked("shared");
      held.wait_entered();
      if (c.engine_writes) {
        ASSERT_TRUE(memory->forget("vault", std::vector{forgotten}, false));
        ASSERT_TRUE(memory->update_atom_payload("vault", updated, parse(R"({"during": "build"})")));
        appended = add("appended during the build shared");
      } else {
        exec(db, "UPDATE memory_atoms_d8_cosine_enc SET score = 0.75 WHERE id = " + std::to_string(updated));
      }
    }
    wait_for_sealed_builds(*db);
    if (!c.engine_writes) {
      EXPECT_EQ(content(), nullptr);
      continue;
    }
    ASSERT_NE(content(), nullptr);
    EXPECT_TRUE(current());
    EXPECT_TRUE(holds_nothing_of(forgotten));
    ASSERT_TRUE(cache()->rows.contains(updated));
    EXPECT_EQ(cache()->rows.at(updated).payload, parse(R"({"during": "build"})"));
    const auto found = recall_ids("appended during");
    EXPECT_NE(std::find(found.begin(), found.end(), appended), found.end());
  }
}

// Past a tenth of its points removed the cache asks for a new one, and
// serves meanwhile, ranking as the exact scan; the new one has none
// removed.
TEST_F(SealedCacheTest, PastATenthOfItsAtomsRemovedTheCacheIsBuiltAnew) {
  const auto before = recall_ids("shared");
  const void* built = content();
  ASSERT_NE(built, nullptr);
  std::vector<std::pair<std::int64_t, std::optional<float>>> during;
  {
    HeldBuild held;
    ASSERT_TRUE(memory->forget("vault", std::vector{before[0]}, false));
    EXPECT_EQ(content(), built);
    during = ranked("shared");
    held.wait_entered();
    EXPECT_EQ(content(), built);
    EXPECT_EQ(ranked("shared"), during);
  }
  wait_for_sealed_builds(*db);
  EXPECT_NE(content(), built);
  EXPECT_EQ(cache()->index.removed_count(), 0u);
  EXPECT_EQ(ranked("shared"), during);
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
