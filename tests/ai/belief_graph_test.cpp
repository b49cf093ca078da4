// The graph's operations that read the region back: tasks and goal status,
// the audit chain and its replay, the self-model, verified artifacts,
// traces, ranking and prompt overrides.
#include "ai/belief_graph.h"

#include <gtest/gtest.h>

#include <functional>

#include "ai/audit_chain.h"
#include "ai/chain_replay.h"
#include "ai/evidence.h"
#include "ai/goal_task.h"
#include "ai/graph_fixture.h"
#include "ai/graph_ranking.h"
#include "ai/graph_records.h"
#include "ai/prompt_library.h"
#include "ai/replay_client.h"
#include "ai/self_model.h"
#include "ai/trace_readers.h"
#include "llm/json_fields.h"
#include "mem/json_fixture.h"

namespace roz::ai {
namespace {

using mem::parse;

class BeliefGraphTest : public test::GraphTest {
 protected:
  AtomId goal(bool immutable = true) {
    if (immutable) return *add_goal(*graph_, Goal{"ship", {"tests pass"}, {}, std::nullopt});
    mem::AtomInput atom = record_draft("goal", "loose", goal_payload(Goal{"loose", {}, {}, std::nullopt}));
    return *graph_->remember(atom);
  }
  AtomId task(AtomId goal_id, std::vector<AtomId> deps = {}, TaskStatus status = TaskStatus::Pending) {
    auto id = add_task(*graph_, Task{"t", status, 0, std::nullopt}, deps, goal_id);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  template <typename T>
  static std::string outcome(const GraphResult<T>& r) {
    return r ? "ok" : r.error().message();
  }
  // Many atoms of one kind in one transaction.
  void bulk(std::string_view kind, std::size_t n, const sql::json::JsonValue& payload) {
    std::vector<mem::AtomInput> atoms(n, record_draft(kind, "x", payload));
    auto ids = memory_->remember_batch("agent", atoms);
    ASSERT_TRUE(ids) << ids.error().message();
  }
  // Every atom and edge, and what the reads answer: the goal status of
  // `probe` and of the absent atom 777777, the tasks, the self-model head
  // and the chain replay.
  std::string state(AtomId probe) {
    std::string out = atoms() + "\n" + edges();
    for (AtomId id : {probe, AtomId{777777}}) {
      auto status = goal_status(*graph_, id);
      out += "\nstatus " + (status ? *status ? std::string(goal_status_name(**status)) : "none" : outcome(status));
    }
    auto all = tasks(*graph_);
    out += "\ntasks " + (all ? std::to_string(all->size()) : outcome(all));
    auto head = self_model_head(*graph_);
    out += "\nhead " + (head ? *head ? std::to_string(**head) : "none" : outcome(head));
    auto report = verify_chain(*graph_);
    out += "\nchecks " + (report ? std::to_string(report->total_checks) + (report->valid ? " valid" : " broken")
                                  : outcome(report));
    return out;
  }
  CoInstantiationCheck check(AtomId goal_id, AtomId self_model, std::uint32_t drift = 0) {
    CoInstantiationCheck c;
    c.action_id = "observe_task_1";
    c.goal_ref = goal_id;
    c.self_model_ref = self_model;
    c.has_provenance = true;
    c.constraints_satisfied = true;
    c.drift_count = drift;
    c.drift_bound = 3;
    c.verdict = derive_verdict(true, true, drift, 3);
    return c;
  }
};

TEST_F(BeliefGraphTest, TaskStatusWritesAndTheTaskList) {
  const AtomId g = goal();
  const AtomId done = task(g);
  const AtomId failed = task(g);
  const AtomId running = task(g);
  ASSERT_TRUE(set_task_status(*graph_, done, TaskStatus::Done));
  ASSERT_TRUE(record_task_failure(*graph_, failed, "disk full"));
  ASSERT_TRUE(set_task_status(*graph_, running, TaskStatus::InProgress));
  auto all = tasks(*graph_);
  ASSERT_TRUE(all) << all.error().message();
  std::string listed;
  for (const auto& [id, t] : *all) listed += std::to_string(id) + ":" + std::string(task_status_name(t.status)) + " ";
  EXPECT_EQ(listed, std::to_string(done) + ":done " + std::to_string(failed) + ":failed " +
                        std::to_string(running) + ":in_progress ");

  auto f = get_task(*graph_, failed);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(**f, (Task{"t", TaskStatus::Failed, 1, "disk full"}));
  EXPECT_EQ(outcome(set_task_status(*graph_, 999, TaskStatus::Done)), "task 999 not found");
  EXPECT_EQ(outcome(record_task_failure(*graph_, 999, "x")), "task 999 not found");
  auto none = get_task(*graph_, 999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(update_task(*graph_, failed, Task{"t", TaskStatus::Failed, UINT32_MAX, std::nullopt}));
  ASSERT_TRUE(record_task_failure(*graph_, failed, "again"));
  EXPECT_EQ((*get_task(*graph_, failed))->attempts, UINT32_MAX);
  EXPECT_EQ(rows(db_, "SELECT text_content FROM memory_atoms_d4_cosine WHERE id = " + std::to_string(failed)), "t");

  // A goal is immutable: its payload cannot be rewritten as a task.
  EXPECT_NE(outcome(update_task(*graph_, g, Task{})), "ok");
  auto got = get_goal(*graph_, g);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->prompt, "ship");
}

TEST_F(BeliefGraphTest, TooManyTasksFailTheTaskList) {
  bulk("task", kTaskLimit + 1, task_payload(Task{"t", TaskStatus::Pending, 0, std::nullopt}));
  EXPECT_EQ(outcome(tasks(*graph_)), "belief graph exceeds 10000 task atoms");
}

TEST_F(BeliefGraphTest, GoalStatusIsOneAtomUpdatedInPlace) {
  const AtomId g = goal();
  const AtomId other = goal();
  ASSERT_TRUE(set_goal_status(*graph_, g, GoalStatus::Active));
  ASSERT_TRUE(set_goal_status(*graph_, other, GoalStatus::Abandoned));
  ASSERT_TRUE(set_goal_status(*graph_, g, GoalStatus::Achieved));
  EXPECT_EQ(rows(db_, "SELECT text_content, payload->>'goal_ref', payload->>'status' FROM memory_atoms_d4_cosine "
                      "WHERE kind = 'goal_status' ORDER BY id"),
            "active|" + std::to_string(g) + "|achieved;abandoned|" + std::to_string(other) + "|abandoned");
  EXPECT_EQ(edges(), "3>1:derived_from 4>2:derived_from");
}

TEST_F(BeliefGraphTest, AuditChecksFormOneChainThatReplaysClean) {
  const AtomId g = goal();
  auto sm = set_self_model(*graph_, SelfModel{"helper", g});
  ASSERT_TRUE(sm) << sm.error().message();
  const AtomId t = task(g);

  auto report = verify_chain(*graph_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->valid);
  EXPECT_EQ(report->total_checks, 0u);

  auto first = record_check(*graph_, check(g, *sm), t);
  ASSERT_TRUE(first) << first.error().message();
  auto second = record_check(*graph_, check(g, *sm, 4), t);
  ASSERT_TRUE(second) << second.error().message();
  // A fresh handle reads the head from the region.
  BeliefGraph again(memory_, "agent");
  auto third = record_check(again, check(g, *sm), t);
  ASSERT_TRUE(third) << third.error().message();

  auto audit = graph_->fetch_kind("audit", std::nullopt, 10);
  ASSERT_TRUE(audit);
  auto records = audit_records(*audit);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].prev_hash, "");
  EXPECT_EQ((*records)[1].prev_hash, (*records)[0].this_hash);
  EXPECT_EQ((*records)[2].prev_hash, (*records)[1].this_hash);
  EXPECT_EQ((*records)[1].verdict, Verdict::Drift);
  EXPECT_EQ(rows(db_, "SELECT confidence, immutable FROM memory_atoms_d4_cosine WHERE kind = 'audit' ORDER BY id"),
            "Real(1.0)|Integer(1);Real(0.0)|Integer(1);Real(1.0)|Integer(1)");
  EXPECT_EQ(edges().find(std::to_string(*first) + ">" + std::to_string(t) + ":derived_from") != std::string::npos,
            true);

  report = verify_chain(*graph_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->valid);
  EXPECT_EQ(report->total_checks, 3u);

  // Tampering with the stored payload of one check is one breach.
  exec(db_, "UPDATE memory_atoms_d4_cosine SET payload = jsonb_set(payload, '{drift_count}', '0') WHERE id = " +
                std::to_string(*second));
  report = verify_chain(*graph_);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->valid);
  EXPECT_EQ(report->breaches, (std::vector<ChainBreach>{{*second, "this_hash does not match recomputed hash"}}));
}

TEST_F(BeliefGraphTest, ChecksNeedImmutableAnchors) {
  const AtomId g = goal();
  const AtomId loose = goal(false);
  auto sm = set_self_model(*graph_, SelfModel{"helper", std::nullopt});
  ASSERT_TRUE(sm);
  const AtomId t = task(g);
  EXPECT_EQ(outcome(record_check(*graph_, check(loose, *sm), t)),
            "goal " + std::to_string(loose) + " is mutable; co-instantiation anchors must be immutable");
  EXPECT_EQ(outcome(record_check(*graph_, check(77, *sm), t)), "goal 77 not found");
  EXPECT_EQ(outcome(record_check(*graph_, check(g, 78), t)), "self-model 78 not found");
  EXPECT_EQ(outcome(record_check(*graph_, check(g, t), t)),
            "self-model " + std::to_string(t) + " is mutable; co-instantiation anchors must be immutable");
  EXPECT_EQ(rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine WHERE kind = 'audit'"), "Integer(0)");

  // A check written by hand against the mutable goal replays as a breach.
  CoInstantiationCheck c = check(loose, *sm);
  stamp_check(c, "", 5);
  const mem::AtomLink refines[] = {{static_cast<std::int64_t>(loose), mem::EdgeKind::Refines}};
  ASSERT_TRUE(graph_->remember_linked(audit_atom(c), refines));
  auto report = verify_chain(*graph_);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->breaches.size(), 1u);
  EXPECT_EQ(report->breaches[0].reason, "goal anchor " + std::to_string(loose) + " is mutable");
}

TEST_F(BeliefGraphTest, AFailedWriteLeavesTheRegionAsItWas) {
  const AtomId g = goal();
  const AtomId t = task(g);
  ASSERT_TRUE(set_goal_status(*graph_, g, GoalStatus::Active));
  const std::string absent = "atom 777777 is not live in region 'agent'";
  const std::string a_task = "atom " + std::to_string(t) + " in region 'agent' is not a goal: its kind is 'task'";
  struct Case {
    const char* what;
    std::function<std::string()> write;
    std::string error;
  };
  const auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const std::string before = state(t);
      EXPECT_EQ(c.write(), c.error) << c.what;
      EXPECT_EQ(state(t), before) << c.what;
    }
  };
  const Task fresh{"t", TaskStatus::Pending, 0, std::nullopt};
  run({
      {"a self-model naming an absent goal", [&] { return outcome(set_self_model(*graph_, {"s", 777777})); }, absent},
      {"a self-model naming a task", [&] { return outcome(set_self_model(*graph_, {"s", t})); }, a_task},
      {"the status of an absent atom",
       [&] { return outcome(set_goal_status(*graph_, 777777, GoalStatus::Achieved)); }, absent},
      {"the status of a task", [&] { return outcome(set_goal_status(*graph_, t, GoalStatus::Achieved)); }, a_task},
      {"a task of an absent goal", [&] { return outcome(add_task(*graph_, fresh, {}, 777777)); }, absent},
      {"a task whose second dependency is absent",
       [&] {
         const AtomId deps[] = {t, 777777};
         return outcome(add_task(*graph_, fresh, deps, g));
       },
       absent},
      {"evidence for an absent atom", [&] { return outcome(add_evidence(*graph_, {"s", "c"}, 777777)); }, absent},
      {"a reflection on an absent atom",
       [&] { return outcome(add_reflection(*graph_, {"i", 0.5f}, 777777)); }, absent},
      {"an artifact of an absent candidate",
       [&] { return outcome(add_verified_artifact(*graph_, 777777, ArtifactKind::Lemma, {"c", "1"}, 1.0)); },
       "candidate atom 777777 not found"},
  });
  EXPECT_EQ(outcome(goal_status(*graph_, t)), "ok");
  EXPECT_FALSE(*goal_status(*graph_, t));
  EXPECT_FALSE(*goal_status(*graph_, 777777));

  // The write-once self-model was not used up by its refusals.
  auto sm = set_self_model(*graph_, {"s", g});
  ASSERT_TRUE(sm) << sm.error().message();
  ASSERT_TRUE(record_check(*graph_, check(g, *sm), t));
  run({
      {"a version naming an absent goal", [&] { return outcome(supersede_self_model(*graph_, {"s2", 777777})); },
       absent},
      {"a check of an absent action", [&] { return outcome(record_check(*graph_, check(g, *sm), 777777)); }, absent},
  });
  // Only the successful check is in the chain, and the next one links to it.
  auto next = record_check(*graph_, check(g, *sm), t);
  ASSERT_TRUE(next) << next.error().message();
  auto report = verify_chain(*graph_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->valid);
  EXPECT_EQ(report->total_checks, 2u);
}

TEST_F(BeliefGraphTest, ALinkRefusedMidwayTakesTheWholeRecordBack) {
  const AtomId g = goal();
  const AtomId t = task(g);
  auto sm = set_self_model(*graph_, {"s", g});
  ASSERT_TRUE(sm);
  ASSERT_TRUE(record_check(*graph_, check(g, *sm), t));
  // Every refines edge now fails as it is inserted, after the atom and its
  // earlier edges (depends_on, derived_from) were written in the same
  // transaction.
  exec(db_, "CREATE TABLE refused (id INTEGER PRIMARY KEY, x INTEGER CHECK (x > 0))");
  exec(db_, "CREATE TRIGGER refuse_refines AFTER INSERT ON memory_edges FOR EACH ROW WHEN (NEW.kind = 'refines') "
            "BEGIN INSERT INTO refused VALUES (1, 0); END");
  const std::string before = state(t);
  const AtomId deps[] = {t};
  auto dependent = add_task(*graph_, Task{"next", TaskStatus::Pending, 0, std::nullopt}, deps, g);
  ASSERT_FALSE(dependent);
  EXPECT_EQ(dependent.error().message().rfind("CHECK constraint failed", 0), 0u) << dependent.error().message();
  EXPECT_EQ(state(t), before);
  auto audit = record_check(*graph_, check(g, *sm), t);
  ASSERT_FALSE(audit);
  EXPECT_EQ(state(t), before);

  // The chain head did not move: the next check links to the first one.
  exec(db_, "DROP TRIGGER refuse_refines ON memory_edges");
  ASSERT_TRUE(record_check(*graph_, check(g, *sm), t));
  auto report = verify_chain(*graph_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->valid);
  EXPECT_EQ(report->total_checks, 2u);
}

TEST_F(BeliefGraphTest, TheSelfModelIsWriteOnce) {
  auto sm = set_self_model(*graph_, SelfModel{"helper", std::nullopt});
  ASSERT_TRUE(sm);
  EXPECT_EQ(outcome(set_self_model(*graph_, SelfModel{"other", std::nullopt})),
            "a self-model already exists; it is write-once (use supersede_self_model)");
  EXPECT_EQ(payload_of(*sm),
            R"({"goal_ref":null,"identity":"helper","prev_hash":"","this_hash":")" +
                self_model_digest({"helper", std::nullopt}, "") + R"("})");
  std::lock_guard lock(graph_->heads().self_model_mu);
  EXPECT_EQ(graph_->heads().self_model, sm);
}

TEST_F(BeliefGraphTest, VerifiedArtifactsCopyTheirCandidate) {
  auto cand = add_candidate(*graph_, "x = 3", 0.9);
  ASSERT_TRUE(cand);
  auto minted = add_verified_artifact(*graph_, *cand, ArtifactKind::Lemma, {"checker", "1.2"}, 0.9);
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(rows(db_, "SELECT kind, text_content, immutable, payload->>'checker_id', payload->>'checker_version', "
                      "payload->>'candidate' FROM memory_atoms_d4_cosine WHERE id = " + std::to_string(*minted)),
            "verified_lemma|x = 3|Integer(1)|checker|1.2|" + std::to_string(*cand));
  EXPECT_EQ(edges(), std::to_string(*minted) + ">" + std::to_string(*cand) + ":derived_from");
  const std::string before = atoms();
  EXPECT_EQ(outcome(add_verified_artifact(*graph_, 4242, ArtifactKind::Construction, {"c", "1"}, 1.0)),
            "candidate atom 4242 not found");
  EXPECT_EQ(atoms(), before);
}

TEST_F(BeliefGraphTest, TracesReplayAndRankingReadTheRegion) {
  EXPECT_EQ(outcome(ReplayClient::from_graph(*graph_)), "no llm_trace atoms recorded to replay");
  ASSERT_TRUE(record_llm_call(*graph_, "h1", "model-a", parse(R"({"content":"one"})"), std::nullopt, std::nullopt));
  // Traces written by hand, with the digest a recorded one carries.
  const auto hand_trace = [](std::string hash, std::string payload) {
    mem::AtomInput a = record_draft("llm_trace", hash, parse(payload));
    a.payload.as_object().insert_or_assign("digest", llm::text(trace_digest(hash, a.payload)));
    a.immutable = true;
    return a;
  };
  ASSERT_TRUE(graph_->remember(hand_trace("h2", R"({"model_id":"model-a"})")));
  auto id = llm_model_id(*graph_);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "model-a");
  auto entries = load_llm_traces(*graph_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<TraceEntry>{{"h1", parse(R"({"content":"one"})")}}));
  ASSERT_TRUE(record_llm_call(*graph_, "h3", "", parse("{}"), std::nullopt, std::nullopt));
  ASSERT_TRUE(graph_->remember(hand_trace("h4", R"({"model_id":5,"response":{}})")));
  EXPECT_FALSE(*llm_model_id(*graph_));
  EXPECT_EQ(outcome(ReplayClient::from_graph(*graph_)), "no llm_trace atoms recorded to replay");

  ASSERT_TRUE(graph_->remember(record_draft("b", "b-half", parse(R"({"score":0.5})"))));
  ASSERT_TRUE(graph_->remember(record_draft("a", "a-half", parse(R"({"score":0.5})"))));
  ASSERT_TRUE(graph_->remember(record_draft("a", "a-none", parse("{}"))));
  ASSERT_TRUE(graph_->remember(record_draft("b", "b-top", parse(R"({"score":2})"))));
  auto top = top_scored(*graph_, {"a", "b"}, 3);
  ASSERT_TRUE(top);
  std::vector<std::string> texts;
  for (const ScoredAtom& s : *top) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"b-top", "a-half", "b-half"}));
}

TEST_F(BeliefGraphTest, TextHoldingNulReadsBackAsWritten) {
  using namespace std::string_literals;
  const std::string binary = "a\0b%00c"s;
  const sql::json::JsonValue response = llm::make_object(
      {{"content", llm::text(binary)},
       {"tool_calls", sql::json::JsonValue::array({llm::make_object(
                          {{"arguments", llm::make_object({{"n\0ul"s, llm::text(binary)}})}})})}});
  ASSERT_TRUE(record_llm_call(*graph_, "h1", "model-a", response, std::nullopt, std::nullopt));
  auto traces = load_llm_traces(*graph_);
  ASSERT_TRUE(traces) << traces.error().message();
  EXPECT_EQ(*traces, (std::vector<TraceEntry>{{"h1", response}}));
  EXPECT_EQ(rows(db_, "SELECT payload->>'text_escape', payload->'response'->>'content' FROM memory_atoms_d4_cosine "
                      "WHERE kind = 'llm_trace'"),
            "nul-percent-v2|a%00b%2500c");

  const AtomId g = goal();
  const AtomId t = task(g);
  auto seen = add_evidence(*graph_, Evidence{"file_read", binary}, t);
  ASSERT_TRUE(seen) << seen.error().message();
  auto evidence = evidence_for_goal(*graph_, g);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(*evidence, (std::vector<Evidence>{{"file_read", binary}}));
  auto recalled = recall_relevant(*graph_, "a", 5, mem::RecallContext{});
  ASSERT_TRUE(recalled && recalled->size() == 1u);
  EXPECT_EQ((*recalled)[0].text, binary);
  const std::string* content = llm::string_of(llm::member((*recalled)[0].payload, "content"));
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(*content, binary);

  ASSERT_TRUE(record_task_failure(*graph_, t, binary));
  auto failed = get_task(*graph_, t);
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->last_error, binary);
}

TEST_F(BeliefGraphTest, PromptOverridesLoadFromTheFirstPromptAtoms) {
  bulk("prompt", PromptLibrary::kRegionPromptLimit, parse(R"({"name":"execute","version":1})"));
  ASSERT_TRUE(graph_->remember(record_draft("prompt", "too late", parse(R"({"name":"execute","version":9})"))));
  ASSERT_TRUE(graph_->remember(record_draft("prompt", "too late", parse(R"({"name":"reflect","version":9})"))));
  auto lib = PromptLibrary::from_region(*memory_, "agent");
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ(lib->resolve(PromptId::Execute).text, "x");
  EXPECT_FALSE(lib->override_for(PromptId::Reflect));
  EXPECT_FALSE(PromptLibrary::from_region(*memory_, "nowhere"));
}

}  // namespace
}  // namespace roz::ai
