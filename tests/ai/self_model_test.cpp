#include "ai/self_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <optional>
#include <set>

#include <thread>
#include <vector>

#include "ai/graph_fixture.h"
#include "ai/payload_fields.h"
#include "mem/mock_embedder.h"
#include "mem/forget.h"
#include "mem/eviction.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

TEST(SelfModel, PayloadAndAtom) {
  EXPECT_EQ(sql::json::to_json_text(self_model_payload({"helper", std::nullopt})),
            R"({"goal_ref":null,"identity":"helper"})");
  const mem::AtomInput atom = self_model_atom({"helper", 7});
  EXPECT_EQ(sql::json::to_json_text(atom.payload), R"({"goal_ref":7,"identity":"helper"})");
  EXPECT_EQ(atom.kind, "self_model");
  EXPECT_EQ(atom.text, "helper");
  EXPECT_TRUE(atom.immutable);
}

TEST(SelfModel, TheChainMustHaveExactlyOneHead) {
  struct Case {
    std::vector<AtomId> versions;
    std::set<AtomId> superseded;
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, "none"},
      {{3}, {}, "3"},
      {{3, 5, 8}, {3, 5}, "8"},
      {{3, 5}, {3, 99}, "5"},
      {{3, 5}, {}, "self-model version chain is not single-headed (corruption)"},
      {{3, 5}, {3, 5}, "self-model version chain is not single-headed (corruption)"},
  };
  for (const Case& c : cases) {
    auto head = single_head(c.versions, c.superseded);
    const std::string got = !head ? head.error().message() : *head ? std::to_string(**head) : "none";
    EXPECT_EQ(got, c.want);
  }
}

using SelfModelChainTest = test::GraphTest;

TEST_F(SelfModelChainTest, TheHeadIsTheVersionNothingSupersedes) {
  const auto head = [&] {
    auto h = verify_self_model_chain(*graph_);
    return !h ? h.error().message() : *h ? std::to_string(**h) : "none";
  };
  const auto cached = [&] {
    std::lock_guard lock(graph_->heads().self_model_mu);
    return graph_->heads().self_model;
  };
  EXPECT_EQ(head(), "none");
  auto none = self_model_head(*graph_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(cached());

  // Versions written around the write-once operation, as the host's
  // supersession does: each newer one supersedes the one before.
  auto first = graph_->remember(self_model_atom({"v1", std::nullopt}));
  auto second = graph_->remember(self_model_atom({"v2", std::nullopt}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(head(), "self-model version chain is not single-headed (corruption)");
  ASSERT_TRUE(graph_->link(*second, *first, mem::EdgeKind::Supersedes));
  EXPECT_EQ(head(), std::to_string(*second));

  // A handle finds the head once, and every handle over the database
  // answers from it while the chain stays as it was.
  BeliefGraph fresh(memory_, "agent");
  auto found = self_model_head(fresh);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *second);
  EXPECT_EQ(cached(), *second);
  // A version stored beside the head, with the plain remember of the kind,
  // is a second head for every handle, as for the chain check itself.
  auto stray = fresh.remember(self_model_atom({"stray", std::nullopt}));
  ASSERT_TRUE(stray);
  for (const BeliefGraph* handle : {&fresh, graph_.get()}) {
    auto judged = self_model_head(*handle);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().message(), "self-model version chain is not single-headed (corruption)");
  }
  EXPECT_FALSE(cached());
  EXPECT_EQ(head(), "self-model version chain is not single-headed (corruption)");
  // Once the stray supersedes the head, the chain has one head again.
  ASSERT_TRUE(graph_->link(*stray, *second, mem::EdgeKind::Supersedes));
  auto moved = self_model_head(fresh);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, *stray);
}

// The versions from the head back along supersedes, newest first.
std::vector<AtomId> chain_from(const BeliefGraph& graph, AtomId head) {
  std::vector<AtomId> chain{head};
  for (;;) {
    auto older = graph.edges(chain.back(), std::nullopt, mem::EdgeKind::Supersedes);
    if (!older || older->size() != 1) return chain;
    chain.push_back(static_cast<AtomId>(older->front().dst));
  }
}

TEST_F(SelfModelChainTest, WritersOnManyThreadsAndHandlesBuildOneChain) {
  // Four handles on one region, each superseding from its own thread.
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  auto first = set_self_model(*graph_, {"v0", std::nullopt});
  ASSERT_TRUE(first);
  std::vector<std::vector<AtomId>> written(kThreads);
  std::vector<std::string> failures(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      BeliefGraph handle(memory_, "agent");
      start.arrive_and_wait();
      for (int n = 0; n < kEach; ++n) {
        auto id = supersede_self_model(handle, {"v" + std::to_string(i) + "." + std::to_string(n), std::nullopt});
        if (!id) {
          failures[i] = id.error().message();
          return;
        }
        written[i].push_back(*id);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<AtomId> all{*first};
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], "") << i;
    all.insert(written[i].begin(), written[i].end());
  }
  ASSERT_EQ(all.size(), 1u + kThreads * kEach);
  // A fresh handle finds one head, the newest version, and the chain
  // behind it holds every version once.
  BeliefGraph fresh(memory_, "agent");
  auto head = verify_self_model_chain(fresh);
  ASSERT_TRUE(head && *head) << (head ? "none" : head.error().message());
  EXPECT_EQ(**head, *all.rbegin());
  const std::vector<AtomId> chain = chain_from(fresh, **head);
  EXPECT_EQ(std::set<AtomId>(chain.begin(), chain.end()), all);
  EXPECT_EQ(chain.size(), all.size());

  // First writes from several threads on a fresh region: one wins, the
  // others are told a self-model exists.
  ASSERT_TRUE(memory_->create_region("fresh", embedder_));
  std::vector<std::string> outcomes(kThreads);
  threads.clear();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      BeliefGraph handle(memory_, "fresh");
      start.arrive_and_wait();
      auto id = set_self_model(handle, {"first", std::nullopt});
      outcomes[i] = id ? "set" : id.error().message();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::ranges::count(outcomes, "set"), 1);
  EXPECT_EQ(std::ranges::count(outcomes, "a self-model already exists; it is write-once (use supersede_self_model)"),
            kThreads - 1);
  auto one = verify_self_model_chain(BeliefGraph(memory_, "fresh"));
  ASSERT_TRUE(one && *one);
}

TEST_F(SelfModelChainTest, AFailedWriteLeavesNothingAndAStaleHandleBuildsOnTheCurrentHead) {
  auto v1 = set_self_model(*graph_, {"v1", std::nullopt});
  ASSERT_TRUE(v1);
  const std::string before = atoms() + "/" + edges();
  embedder_->fail_at = 2;  // the next text embedded
  EXPECT_EQ(supersede_self_model(*graph_, {"v2", std::nullopt}).error().message(),
            "embedding backend error: injected");
  EXPECT_EQ(atoms() + "/" + edges(), before);

  BeliefGraph stale(memory_, "agent");
  ASSERT_TRUE(self_model_head(stale));
  auto v2 = supersede_self_model(*graph_, {"v2", std::nullopt});
  ASSERT_TRUE(v2);
  // Its cache still names v1, which is superseded: the new version goes
  // above v2.
  auto v3 = supersede_self_model(stale, {"v3", std::nullopt});
  ASSERT_TRUE(v3) << v3.error().message();
  EXPECT_EQ(chain_from(stale, *v3), (std::vector<AtomId>{*v3, *v2, *v1}));
  auto head = self_model_head(BeliefGraph(memory_, "agent"));
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(**head, *v3);
}

TEST_F(SelfModelChainTest, EveryHandleJudgesTheChainAsAFreshReadDoesAfterAWriteBesideIt) {
  // A second engine over the same database, as a Memory object of another
  // database handle has.
  auto engine = mem::Memory::open(db_);
  ASSERT_TRUE(engine);
  const std::string broken = "self-model version chain is not single-headed (corruption)";
  struct Case {
    const char* what;
    // The write beside the chain v0 (oldest) .. v7 (head); returns the atom
    // it stored, if any.
    std::function<std::optional<AtomId>(mem::Memory&, const std::string&, const std::vector<AtomId>&)> write;
    std::string judged;  // "v<n>", "new" for the atom the write stored, "none", or an error
  };
  const auto id_of = [](AtomId id) { return static_cast<std::int64_t>(id); };
  const Case cases[] = {
      {"a version remembered beside the head",
       [](mem::Memory& m, const std::string& r, const std::vector<AtomId>&) -> std::optional<AtomId> {
         auto id = m.remember(r, self_model_atom({"stray", std::nullopt}), {}, std::nullopt);
         return id ? std::optional<AtomId>(*id) : std::nullopt;
       },
       broken},
      {"the supersedes edge into the version 5 below the head unlinked",
       [&](mem::Memory& m, const std::string& r, const std::vector<AtomId>& v) -> std::optional<AtomId> {
         EXPECT_EQ(m.unlink(r, id_of(v[3]), id_of(v[2]), mem::EdgeKind::Supersedes), true);
         return std::nullopt;
       },
       broken},
      {"a middle version forgotten",
       [&](mem::Memory& m, const std::string& r, const std::vector<AtomId>& v) -> std::optional<AtomId> {
         const std::int64_t ids[] = {id_of(v[4])};
         EXPECT_TRUE(m.forget(r, ids, true));
         return std::nullopt;
       },
       broken},
      {"the head forgotten",
       [&](mem::Memory& m, const std::string& r, const std::vector<AtomId>& v) -> std::optional<AtomId> {
         const std::int64_t ids[] = {id_of(v[7])};
         EXPECT_TRUE(m.forget(r, ids, true));
         return std::nullopt;
       },
       "v6"},
      {"a version remembered superseding the head",
       [&](mem::Memory& m, const std::string& r, const std::vector<AtomId>& v) -> std::optional<AtomId> {
         const std::int64_t head[] = {id_of(v[7])};
         // Naming the head's digest, as the graph's own writes do.
         auto found = m.fetch_by_ids(r, head);
         EXPECT_TRUE(found && found->size() == 1 && found->front());
         const std::string prev = payload_opt_str(found->front()->payload, "this_hash").value_or("");
         auto id = m.remember(r, self_model_atom({"next", std::nullopt}, prev), head, std::nullopt,
                              mem::EdgeKind::Supersedes);
         return id ? std::optional<AtomId>(*id) : std::nullopt;
       },
       "new"},
      {"a version linked above an old one",
       [&](mem::Memory& m, const std::string& r, const std::vector<AtomId>& v) -> std::optional<AtomId> {
         auto id = m.remember(r, self_model_atom({"fork", std::nullopt}), {}, std::nullopt);
         if (!id) return std::nullopt;
         EXPECT_TRUE(m.link(r, *id, id_of(v[5]), mem::EdgeKind::Supersedes, 1.0f, std::nullopt));
         return std::optional<AtomId>(*id);
       },
       broken},
      {"the region purged",
       [](mem::Memory& m, const std::string& r, const std::vector<AtomId>&) -> std::optional<AtomId> {
         EXPECT_TRUE(m.evict(r, mem::EvictPurgeRegion{}));
         return std::nullopt;
       },
       "none"},
  };
  for (const Case& c : cases) {
    const std::string region = region_in_both(**engine);
    BeliefGraph graph(memory_, region);
    std::vector<AtomId> versions;
    for (int i = 0; i < 8; ++i) {
      auto id = i == 0 ? set_self_model(graph, {"v0", std::nullopt}) : supersede_self_model(graph, {"v", std::nullopt});
      ASSERT_TRUE(id) << id.error().message();
      versions.push_back(*id);
    }
    const std::optional<AtomId> stored = c.write(**engine, region, versions);
    const auto judged = [&](const GraphResult<std::optional<AtomId>>& head) -> std::string {
      if (!head) return head.error().message();
      if (!*head) return "none";
      if (stored && **head == *stored) return "new";
      const auto at = std::ranges::find(versions, **head);
      return at == versions.end() ? "unknown" : "v" + std::to_string(at - versions.begin());
    };
    BeliefGraph same_engine(memory_, region);
    BeliefGraph other_engine(*engine, region);
    for (const BeliefGraph* handle : {&graph, &same_engine, &other_engine}) {
      EXPECT_EQ(judged(self_model_head(*handle)), c.judged) << c.what;
    }
    EXPECT_EQ(judged(verify_self_model_chain(BeliefGraph(*engine, region))), c.judged) << c.what;
    // A broken chain takes no new version.
    if (c.judged == broken) {
      const std::string before = rows(db_, "SELECT count(*) FROM memory_edges");
      auto after = supersede_self_model(graph, {"after", std::nullopt});
      ASSERT_FALSE(after) << c.what;
      EXPECT_EQ(after.error().message(), broken) << c.what;
      EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_edges"), before) << c.what;
    }
  }
}

TEST_F(SelfModelChainTest, AChainOfAnyLengthIsJudgedOnItsNewestVersions) {
  // 5,000 versions, each superseding the one before: stored in one batch
  // with their edges, as 4,999 supersedes would leave them.
  constexpr int kVersions = 5000;
  std::vector<mem::AtomInput> versions(kVersions, self_model_atom({"v", std::nullopt}));
  auto ids = memory_->remember_batch("agent", versions);
  ASSERT_TRUE(ids) << ids.error().message();
  exec(db_, "INSERT INTO memory_edges (src_id, dst_id, kind, weight) SELECT id + 1, id, 'supersedes', 1.0 FROM "
            "memory_atoms_d4_cosine WHERE kind = 'self_model' AND id < " + std::to_string(ids->back()));
  const AtomId last = static_cast<AtomId>(ids->back());
  BeliefGraph fresh(memory_, "agent");
  auto head = self_model_head(fresh);
  ASSERT_TRUE(head && *head) << (head ? "none" : head.error().message());
  EXPECT_EQ(**head, last);
  auto next = supersede_self_model(fresh, {"next", std::nullopt});
  ASSERT_TRUE(next);
  EXPECT_EQ(chain_from(fresh, *next).size(), static_cast<std::size_t>(kVersions + 1));
  // A second head among the newest versions is still the corruption.
  ASSERT_TRUE(fresh.remember(self_model_atom({"stray", std::nullopt})));
  auto broken = verify_self_model_chain(BeliefGraph(memory_, "agent"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "self-model version chain is not single-headed (corruption)");
}

// Fresh handles judge the chain while 1 or 8 threads supersede it, in a
// plaintext and an encrypted region: the chain is sound in every committed
// state, so no judgement may call it broken; a real second head still is.
class SelfModelBesideWritersTest : public mem::test::MemoryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SelfModelBesideWritersTest, ReadersNeverTakeASoundChainForABrokenOne) {
  const bool encrypted = GetParam();
  auto db = file_database(true);
  auto memory = open(db);
  auto embedder = std::make_shared<mem::MockEmbedder>(4, mem::Metric::Cosine);
  ASSERT_TRUE(encrypted ? memory->create_encrypted_region("agent", embedder)
                        : memory->create_region("agent", embedder));
  ASSERT_TRUE(set_self_model(BeliefGraph(memory, "agent"), {"v0", std::nullopt}));
  const std::string broken = "self-model version chain is not single-headed (corruption)";
  for (int writers : {1, 8}) {
    std::atomic<int> running{writers};
    std::vector<std::string> failures(writers);
    std::barrier start(writers + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&, i] {
        BeliefGraph handle(memory, "agent");
        start.arrive_and_wait();
        for (int n = 0; n < 160 / writers && failures[i].empty(); ++n) {
          auto id = supersede_self_model(handle, {"v", std::nullopt});
          if (!id) failures[i] = id.error().message();
        }
        --running;
      });
    }
    start.arrive_and_wait();
    int reads = 0;
    std::vector<std::string> judged_broken;
    while (running > 0) {
      auto verified = verify_self_model_chain(BeliefGraph(memory, "agent"));
      auto head = self_model_head(BeliefGraph(memory, "agent"));
      for (const auto* r : {&verified, &head}) {
        if (!*r || !**r) judged_broken.push_back(*r ? "none" : r->error().message());
      }
      ++reads;
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "") << writers << " writers";
    EXPECT_EQ(judged_broken.size(), 0u) << (judged_broken.empty() ? "" : judged_broken.front()) << ": " << writers
                                        << " writers, " << reads << " reads";
  }
  // A second version that supersedes nothing is a second head for a fresh
  // handle, and takes no version above it.
  ASSERT_TRUE(BeliefGraph(memory, "agent").remember(self_model_atom({"stray", std::nullopt})));
  for (const auto& judged : {verify_self_model_chain(BeliefGraph(memory, "agent")),
                             self_model_head(BeliefGraph(memory, "agent"))}) {
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().message(), broken);
  }
  auto refused = supersede_self_model(BeliefGraph(memory, "agent"), {"after", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), broken);
}

INSTANTIATE_TEST_SUITE_P(Modes, SelfModelBesideWritersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace roz::ai
