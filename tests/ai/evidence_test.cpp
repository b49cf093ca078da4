// Evidence and reflections read back through the region's edges: the
// provenance test of audit checks and the evidence gathered for a goal.
#include "ai/evidence.h"

#include <gtest/gtest.h>

#include "ai/audit_chain.h"
#include "ai/goal_task.h"
#include "ai/graph_fixture.h"
#include "llm/json_fields.h"

namespace roz::ai {
namespace {

class EvidenceTest : public test::GraphTest {
 protected:
  AtomId goal(bool immutable) {
    const Goal g{"ship", {}, {}, std::nullopt};
    if (immutable) return *add_goal(*graph_, g);
    return *graph_->remember(record_draft("goal", "loose", goal_payload(g)));
  }
  AtomId task(AtomId goal_id) { return *add_task(*graph_, Task{"t", TaskStatus::Pending, 0, std::nullopt}, {}, goal_id); }
};

TEST_F(EvidenceTest, ProvenanceIsADirectRefinesEdgeToAnImmutableGoal) {
  const AtomId fixed = goal(true);
  const AtomId loose = goal(false);
  const AtomId on_fixed = task(fixed);
  const AtomId on_loose = task(loose);
  const AtomId unrelated = *graph_->remember(record_draft("fact", "x", llm::make_object({})));
  ASSERT_TRUE(graph_->link(fixed, unrelated, mem::EdgeKind::Refines));
  struct Case {
    AtomId action;
    AtomId goal;
    bool want;
  };
  const Case cases[] = {
      {on_fixed, fixed, true},
      {on_loose, loose, false},      // the edge is there, the goal mutable
      {fixed, on_fixed, false},      // the edge runs the other way
      {unrelated, fixed, false},     // from the goal to the action
      {on_fixed, loose, false},      // no edge
      {on_fixed, 1ULL << 63, false}, // beyond every engine id
  };
  for (const Case& c : cases) {
    auto got = has_provenance(*graph_, c.action, c.goal);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.action << " -> " << c.goal;
  }
}

TEST_F(EvidenceTest, EvidenceForAGoalComesFromTheTasksThatRefineIt) {
  const AtomId g = goal(true);
  const AtomId other = goal(true);
  const AtomId first = task(g);
  const AtomId second = task(g);
  const AtomId elsewhere = task(other);
  ASSERT_TRUE(add_evidence(*graph_, {"file_read", "one"}, second));
  ASSERT_TRUE(add_evidence(*graph_, {"answer", "two"}, first));
  ASSERT_TRUE(add_reflection(*graph_, {"think", 0.5f}, first));
  ASSERT_TRUE(add_evidence(*graph_, {"direct", "on the goal"}, g));
  ASSERT_TRUE(add_evidence(*graph_, {"other", "other goal"}, elsewhere));
  // An evidence atom without a source, and an audit atom derived from the task.
  auto bare = graph_->remember(record_draft("evidence", "bare", llm::make_object({})));
  ASSERT_TRUE(bare);
  ASSERT_TRUE(graph_->link(*bare, first, mem::EdgeKind::DerivedFrom));
  CoInstantiationCheck check;
  check.action_id = "observe_task_1";
  stamp_check(check, "", 1);
  auto audit = graph_->remember(audit_atom(check));
  ASSERT_TRUE(audit);
  ASSERT_TRUE(graph_->link(*audit, first, mem::EdgeKind::DerivedFrom));

  auto got = evidence_for_goal(*graph_, g);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Evidence>{{"answer", "two"}, {"", "bare"}, {"file_read", "one"}}));
  auto none = evidence_for_goal(*graph_, 4242);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(EvidenceTest, EdgeListingsReadEveryPage) {
  const AtomId g = goal(true);
  const std::size_t n = BeliefGraph::kEdgePageSize + 3;
  std::vector<mem::AtomInput> atoms(n, record_draft("evidence", "e", llm::make_object({{"source", llm::text("s")}})));
  auto ids = memory_->remember_batch("agent", atoms);
  ASSERT_TRUE(ids) << ids.error().message();
  for (std::int64_t id : *ids) ASSERT_TRUE(graph_->link(static_cast<AtomId>(id), g, mem::EdgeKind::DerivedFrom));
  auto all = graph_->edges(std::nullopt, g, mem::EdgeKind::DerivedFrom);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), n);
  EXPECT_EQ(all->back().src, ids->back());
  auto none = graph_->edges(g, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace roz::ai
