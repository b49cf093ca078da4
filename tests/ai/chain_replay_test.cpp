#include "ai/chain_replay.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "ai/audit_chain.h"
#include "ai/goal_task.h"
#include "ai/graph_fixture.h"
#include "ai/self_model.h"
#include "llm/json_fields.h"
#include "mem/forget.h"

namespace roz::ai {
namespace {

using sql::json::JsonValue;

// Check i of a chain anchored on goal 1 and self-model 2.
CoInstantiationCheck nth_check(std::size_t i) {
  CoInstantiationCheck c;
  c.action_id = "observe_task_" + std::to_string(i);
  c.goal_ref = 1;
  c.self_model_ref = 2;
  c.has_provenance = true;
  c.constraints_satisfied = true;
  return c;
}

// Audit atoms 10, 11, ... each stamped onto the one before, as record_check
// writes them (derived from action 3) or, `earlier`, as earlier builds
// stored them (no action named, none of its edge).
std::vector<AuditEntry> chain(std::size_t n, bool earlier = false) {
  std::vector<AuditEntry> out;
  std::string prev;
  for (std::size_t i = 0; i < n; ++i) {
    CoInstantiationCheck c = nth_check(i);
    if (!earlier) c.action_ref = 3;
    stamp_check(c, prev, 1000 + i);
    prev = c.this_hash;
    const mem::AtomInput atom = audit_atom(c);
    AuditEntry entry{10 + i, GraphAtom{}, earlier ? std::vector<AtomId>{} : std::vector<AtomId>{3}, {1}};
    entry.atom->id = 10 + i;
    entry.atom->kind = atom.kind;
    entry.atom->text = atom.text;
    entry.atom->payload = atom.payload;
    entry.atom->confidence = atom.confidence;
    entry.atom->immutable = atom.immutable;
    out.push_back(std::move(entry));
  }
  return out;
}

struct Atoms {
  std::map<AtomId, AtomState> atoms{{1, AtomState::Immutable}, {2, AtomState::Immutable}, {3, AtomState::Mutable}};
  mutable int lookups = 0;
  AtomLookup lookup() const {
    return [this](AtomId id) -> GraphResult<std::optional<AtomState>> {
      ++lookups;
      const auto it = atoms.find(id);
      if (it == atoms.end()) return std::nullopt;
      return it->second;
    };
  }
};

std::vector<ChainBreach> breaches(const std::vector<AuditEntry>& audit, const Atoms& atoms) {
  auto report = replay_chain(audit, atoms.lookup());
  EXPECT_TRUE(report) << report.error().message();
  if (!report) return {};
  EXPECT_EQ(report->total_checks, audit.size());
  EXPECT_EQ(report->valid, report->breaches.empty());
  return report->breaches;
}

JsonValue& payload_of(AuditEntry& entry) { return entry.atom->payload; }

TEST(ChainReplay, AnIntactChainIsValidAndEachNamedAtomIsReadOnce) {
  const Atoms atoms;
  EXPECT_TRUE(breaches({}, atoms).empty());
  EXPECT_TRUE(breaches(chain(3), atoms).empty());
  EXPECT_EQ(atoms.lookups, 3);
  EXPECT_TRUE(breaches(chain(3, true), Atoms()).empty());
}

TEST(ChainReplay, EachKindOfDamageIsOneBreachWithoutCascade) {
  using Edit = std::function<void(std::vector<AuditEntry>&)>;
  const auto member = [](std::string key, JsonValue value) -> Edit {
    return [key, value](std::vector<AuditEntry>& c) { payload_of(c[1]).as_object().insert_or_assign(key, value); };
  };
  const auto malformed = [](std::string detail) {
    return std::vector<ChainBreach>{{11, "malformed audit payload: " + detail}};
  };
  const std::vector<ChainBreach> rehashed{{11, "this_hash does not match recomputed hash"}};
  struct Case {
    const char* what;
    Edit edit;
    std::vector<ChainBreach> want;
  };
  const Case cases[] = {
      {"a hashed field", member("drift_count", llm::unsigned_number(9)), rehashed},
      {"the link", member("prev_hash", llm::text(std::string(64, 'f'))),
       {{11, "prev_hash does not link to predecessor"}, {11, "this_hash does not match recomputed hash"}}},
      {"the text", [](auto& c) { c[1].atom->text = "forged"; }, {{11, "audit atom text does not match its action_id"}}},
      {"the confidence", [](auto& c) { c[1].atom->confidence = 0.0f; },
       {{11, "audit atom confidence does not match its verdict"}}},
      {"the refines edge", [](auto& c) { c[1].refines.clear(); }, {{11, "audit atom has no refines edge to its goal"}}},
      {"the derived_from edge", [](auto& c) { c[1].derived_from.clear(); },
       {{11, "audit atom has no derived_from edge to its action"}}},
      {"a member added", member("extra", llm::text("x")), malformed("unexpected member 'extra'")},
      {"a negative count", member("drift_count", JsonValue::number("-1")),
       malformed("'drift_count' must be an integer from 0 to 4294967295")},
      {"a count too wide", member("drift_count", llm::unsigned_number(4294967296)),
       malformed("'drift_count' must be an integer from 0 to 4294967295")},
      {"a count as text", member("drift_count", llm::text("0")),
       malformed("'drift_count' must be an integer from 0 to 4294967295")},
      {"a flag as a number", member("constraints_satisfied", JsonValue::number("1")),
       malformed("'constraints_satisfied' must be a boolean")},
      {"a hash as a number", member("prev_hash", JsonValue::number("5")), malformed("'prev_hash' must be a string")},
      {"a verdict of another case", member("verdict", llm::text("Pass")), malformed("unknown verdict 'Pass'")},
      {"a member removed", [](auto& c) { payload_of(c[1]).as_object().erase("action_id"); },
       malformed("'action_id' must be a string")},
      {"an atom that did not authenticate", [](auto& c) { c[1].atom.reset(); },
       {{11, "audit atom could not be authenticated"}}},
  };
  for (const Case& c : cases) {
    auto edited = chain(3);
    c.edit(edited);
    EXPECT_EQ(breaches(edited, Atoms()), c.want) << c.what;
  }
}

TEST(ChainReplay, AnchorsAndActionsAreJudgedByWhatIsLive) {
  auto mutable_atom = chain(2);
  mutable_atom[1].atom->immutable = false;
  Atoms shaky;
  shaky.atoms = {{1, AtomState::Mutable}, {3, AtomState::Unreadable}};
  EXPECT_EQ(breaches(mutable_atom, shaky), (std::vector<ChainBreach>{
                                               {10, "goal anchor 1 is mutable"},
                                               {10, "self-model anchor 2 is missing"},
                                               {11, "audit atom is not immutable"},
                                               {11, "goal anchor 1 is mutable"},
                                               {11, "self-model anchor 2 is missing"},
                                           }));
  // An edge to an atom forgotten since is rightly gone; a record stored
  // before the action was kept names none.
  auto forgotten = chain(2);
  for (AuditEntry& e : forgotten) {
    e.derived_from.clear();
    e.refines.clear();
  }
  Atoms gone;
  gone.atoms = {{2, AtomState::Immutable}};
  EXPECT_EQ(breaches(forgotten, gone), (std::vector<ChainBreach>{{10, "goal anchor 1 is missing"},
                                                                 {11, "goal anchor 1 is missing"}}));

  const AtomLookup failing = [](AtomId) -> GraphResult<std::optional<AtomState>> {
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
  EXPECT_EQ(whole->breaches, (std::vector<ChainBreach>{{audit[1], "audit atom text does not match its action_id"},
                                                       {audit[1], "this_hash does not match recomputed hash"}}));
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
