#include "ai/chain_replay.h"

#include <gtest/gtest.h>

#include <functional>

#include "ai/audit_chain.h"
#include "ai/goal_task.h"
#include "ai/graph_fixture.h"
#include "ai/self_model.h"
#include "llm/json_fields.h"
#include "mem/forget.h"

namespace roz::ai {
namespace {

// Audit atoms 10, 11, ... of checks anchored on goal 1 and self-model 2,
// each stamped onto the one before.
std::vector<GraphAtom> chain(std::size_t n) {
  std::vector<GraphAtom> out;
  std::string prev;
  for (std::size_t i = 0; i < n; ++i) {
    CoInstantiationCheck c;
    c.action_id = "observe_task_" + std::to_string(i);
    c.goal_ref = 1;
    c.self_model_ref = 2;
    c.has_provenance = true;
    c.constraints_satisfied = true;
    stamp_check(c, prev, 1000 + i);
    prev = c.this_hash;
    const mem::AtomInput atom = audit_atom(c);
    out.push_back({10 + i, atom.kind, atom.text, atom.payload, atom.immutable});
  }
  return out;
}

struct Anchors {
  std::map<AtomId, bool> atoms{{1, true}, {2, true}};
  mutable int lookups = 0;
  AnchorLookup lookup() const {
    return [this](AtomId id) -> GraphResult<std::optional<bool>> {
      ++lookups;
      const auto it = atoms.find(id);
      if (it == atoms.end()) return std::nullopt;
      return it->second;
    };
  }
};

std::vector<ChainBreach> breaches(const std::vector<GraphAtom>& audit, const Anchors& anchors) {
  auto report = replay_chain(audit, anchors.lookup());
  EXPECT_TRUE(report) << report.error().message();
  if (!report) return {};
  EXPECT_EQ(report->total_checks, audit.size());
  EXPECT_EQ(report->valid, report->breaches.empty());
  return report->breaches;
}

TEST(ChainReplay, AnIntactChainIsValidAndEachAnchorIsReadOnce) {
  const Anchors anchors;
  EXPECT_TRUE(breaches({}, anchors).empty());
  EXPECT_TRUE(breaches(chain(3), anchors).empty());
  EXPECT_EQ(anchors.lookups, 2);
}

TEST(ChainReplay, EachKindOfDamageIsOneBreachWithoutCascade) {
  const Anchors anchors;
  auto edited = chain(3);
  edited[1].payload.as_object().insert_or_assign("drift_count", llm::unsigned_number(9));
  EXPECT_EQ(breaches(edited, anchors), (std::vector<ChainBreach>{{11, "this_hash does not match recomputed hash"}}));

  auto relinked = chain(2);
  relinked[0].payload.as_object().insert_or_assign("prev_hash", llm::text(std::string(64, 'f')));
  EXPECT_EQ(breaches(relinked, anchors), (std::vector<ChainBreach>{
                                             {10, "prev_hash does not link to predecessor"},
                                             {10, "this_hash does not match recomputed hash"},
                                         }));

  auto mutable_atom = chain(2);
  mutable_atom[1].immutable = false;
  Anchors shaky;
  shaky.atoms = {{1, false}};
  EXPECT_EQ(breaches(mutable_atom, shaky), (std::vector<ChainBreach>{
                                               {10, "goal anchor 1 is mutable"},
                                               {10, "self-model anchor 2 is missing"},
                                               {11, "audit atom is not immutable"},
                                               {11, "goal anchor 1 is mutable"},
                                               {11, "self-model anchor 2 is missing"},
                                           }));
}

TEST(ChainReplay, DecodingAndLookupErrorsEndTheReplay) {
  auto bad = chain(2);
  bad[1].payload.as_object().insert_or_assign("verdict", llm::text("Pass"));
  auto r = replay_chain(bad, Anchors().lookup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "malformed audit payload: unknown verdict 'Pass'");

  const AnchorLookup failing = [](AtomId) -> GraphResult<std::optional<bool>> {
    return graph_failure(mem::MemoryError::invalid("read failed"));
  };
  auto failed = replay_chain(chain(1), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().tag(), 16);
}

using ChainCheckTest = test::GraphTest;

TEST_F(ChainCheckTest, ChecksSinceTheLastVerifiedHeadAndTheWholeChainStillFindsTampering) {
  auto goal = add_goal(*graph_, Goal{"g", {}, {}, std::nullopt});
  ASSERT_TRUE(goal);
  auto self = set_self_model(*graph_, {"me", *goal});
  ASSERT_TRUE(self);
  std::vector<AtomId> audit;
  const auto record = [&](int n) {
    for (int i = 0; i < n; ++i) {
      CoInstantiationCheck c;
      c.action_id = "observe_task_" + std::to_string(audit.size());
      c.goal_ref = *goal;
      c.self_model_ref = *self;
      c.has_provenance = true;
      c.constraints_satisfied = true;
      auto id = record_check(*graph_, c, *goal);
      ASSERT_TRUE(id) << id.error().message();
      audit.push_back(*id);
    }
  };
  const auto since = [&](const BeliefGraph& graph) {
    auto report = verify_chain_since_last(graph);
    EXPECT_TRUE(report) << report.error().message();
    return report ? std::to_string(report->total_checks) + (report->valid ? " valid" : " broken") : "error";
  };
  record(3);
  EXPECT_EQ(since(*graph_), "3 valid");
  record(2);
  // Another handle of the database goes on from the head verified last.
  BeliefGraph other(memory_, "agent");
  EXPECT_EQ(since(other), "5 valid");

  // An atom verified before is changed where no write of the graph goes.
  exec(db_, "UPDATE memory_atoms_d4_cosine SET payload = CAST(REPLACE(CAST(payload AS TEXT), 'observe_task_1', "
            "'forged') AS JSONB) WHERE id = " + std::to_string(audit[1]));
  record(1);
  EXPECT_EQ(since(*graph_), "6 valid");
  auto whole = verify_chain(*graph_);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->valid);
  ASSERT_EQ(whole->breaches.size(), 1u);
  EXPECT_EQ(whole->breaches[0].atom_id, audit[1]);
  EXPECT_EQ(whole->breaches[0].reason, "this_hash does not match recomputed hash");
  // Once the whole chain is found broken, the next check reads it all again.
  EXPECT_EQ(since(other), "6 broken");
}

TEST_F(ChainCheckTest, AnAtomDeletedBelowTheVerifiedHeadIsSeenByEveryHandle) {
  // A second engine over the same database, as a Memory object of another
  // database handle has.
  auto engine = mem::Memory::open(db_);
  ASSERT_TRUE(engine);
  const auto judged = [](GraphResult<ChainReport> report) {
    return report ? std::to_string(report->total_checks) + (report->valid ? " valid, " : " broken, ") +
                        std::to_string(report->breaches.size()) + " breaches"
                  : report.error().message();
  };
  struct Case {
    const char* what;
    // Picks the atom to forget: the goal, the self-model or the checks.
    std::function<AtomId(AtomId, AtomId, const std::vector<AtomId>&)> victim;
    std::string judged;
  };
  const Case cases[] = {
      {"a check", [](AtomId, AtomId, const std::vector<AtomId>& audit) { return audit[1]; }, "3 broken, 1 breaches"},
      {"the goal anchor", [](AtomId goal, AtomId, const std::vector<AtomId>&) { return goal; }, "4 broken, 4 breaches"},
      {"the self-model anchor", [](AtomId, AtomId self, const std::vector<AtomId>&) { return self; },
       "4 broken, 4 breaches"},
  };
  for (const Case& c : cases) {
    const std::string region = region_in_both(**engine);
    BeliefGraph graph(memory_, region);
    auto goal = add_goal(graph, Goal{"g", {}, {}, std::nullopt});
    auto self = set_self_model(graph, {"me", *goal});
    auto task = add_task(graph, Task{"t", TaskStatus::Pending, 0, std::nullopt}, {}, *goal);
    ASSERT_TRUE(goal && self && task);
    std::vector<AtomId> audit;
    for (int i = 0; i < 4; ++i) {
      CoInstantiationCheck check;
      check.action_id = "observe_task_" + std::to_string(i);
      check.goal_ref = *goal;
      check.self_model_ref = *self;
      check.has_provenance = true;
      check.constraints_satisfied = true;
      auto id = record_check(graph, check, *task);
      ASSERT_TRUE(id) << id.error().message();
      audit.push_back(*id);
    }
    EXPECT_EQ(judged(verify_chain_since_last(graph)), "4 valid, 0 breaches") << c.what;
    const std::int64_t ids[] = {static_cast<std::int64_t>(c.victim(*goal, *self, audit))};
    ASSERT_TRUE((*engine)->forget(region, ids, true)) << c.what;
    // The handles first: a whole replay found broken drops what they kept.
    BeliefGraph same_engine(memory_, region);
    BeliefGraph other_engine(*engine, region);
    for (const BeliefGraph* handle : {&graph, &same_engine, &other_engine}) {
      EXPECT_EQ(judged(verify_chain_since_last(*handle)), c.judged) << c.what;
    }
    EXPECT_EQ(judged(verify_chain(BeliefGraph(*engine, region))), c.judged) << c.what;
  }
}

}  // namespace
}  // namespace roz::ai
