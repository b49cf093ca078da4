// The run loop driven by a scripted model: every state transition, the
// driver's budget stops and report, drift, and a replayed run.
#include "ai/agent.h"

#include <gtest/gtest.h>

#include <random>

#include "ai/chain_replay.h"
#include "ai/replay_client.h"
#include "ai/evidence.h"
#include "ai/goal_task.h"
#include "ai/run_fixture.h"
#include "support/seed.h"

namespace roz::ai {
namespace {

using test::calls_reply;
using test::text_reply;
using test::tool_call;

llm::CompletionResponse plan(std::string_view goal, std::string_view tasks) {
  return calls_reply({tool_call("p", "submit_plan",
                                std::string(R"({"goal":)") + std::string(goal) + R"(,"tasks":)" + std::string(tasks) + "}")});
}

// Plan one task; act with two tools, one of them request_replan; reflect;
// act again with a tool, then answer; converge through the critic.
std::deque<test::Outcome> replanning_script() {
  return {
      plan(R"({"prompt":"ship","acceptance_criteria":["shipped"]})", R"([{"description":"do it"}])"),
      calls_reply({tool_call("c1", "search"), tool_call("c2", "request_replan")}),
      text_reply("adapt"),
      calls_reply({tool_call("c3", "search")}, "looking"),
      text_reply("final answer"),
      calls_reply({tool_call("v", "verdict", R"({"satisfied":true})")}),
  };
}

class AgentTest : public test::RunTest {
 protected:
  ToolRegistry tools() {
    ToolRegistry r;
    r.register_tool(std::make_unique<test::StubTool>("search", ToolPermissions{}));
    r.register_tool(std::make_unique<test::StubTool>("file_write", test::writes_files(), 1));
    return r;
  }
  Agent agent(std::deque<test::Outcome> script, AgentBudget budget = {}, AgentConfig config = {}) {
    client_ = std::make_shared<test::ScriptedClient>(std::move(script));
    config.recall_context_k = 0;
    ToolRegistry r = tools();
    return Agent(client_, shared_graph(), r, std::move(config), budget);
  }
  std::string goal_status() {
    return rows(db_, "SELECT payload->>'status' FROM memory_atoms_d4_cosine WHERE kind = 'goal_status'");
  }
};

TEST_F(AgentTest, AScriptedModelDrivesEveryStateTransition) {
  RunContext c = context(replanning_script());
  ToolRegistry r = tools();
  r.register_tool(std::make_unique<RequestReplanTool>());
  registry_ = std::make_shared<ToolRegistry>(r.take());
  c.tools = registry_;
  RunState s = state::Plan{};
  std::vector<std::string> names;
  while (!std::holds_alternative<state::Finished>(s)) {
    names.emplace_back(run_state_name(s));
    auto next = step(c, std::move(s));
    ASSERT_TRUE(next) << names.back() << ": " << next.error().message();
    s = std::move(*next);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Plan", "Dispatch", "ToolCalls", "Observe", "Dispatch", "Replan", "Plan",
                                             "Dispatch", "ToolCalls", "Observe", "Act", "Observe", "Dispatch",
                                             "Converge"}));
  EXPECT_EQ(std::get<state::Finished>(s).termination, Termination::of(Termination::Kind::Success));
  EXPECT_EQ(c.replans, 1u);
  EXPECT_FALSE(c.replan_requested);

  // The Act turn carries the tool turn before it.
  const auto& act = client_->requests().at(4).messages;
  ASSERT_EQ(act.size(), 4u);
  EXPECT_EQ(act[2], llm::LlmMessage(llm::AssistantMessage{"looking", {tool_call("c3", "search")}}));
  EXPECT_EQ(act[3], llm::LlmMessage(llm::ToolMessage{"c3", "search ok", false}));
  EXPECT_EQ(client_->requests().at(1).tools.size(), 3u);
  EXPECT_TRUE(client_->requests().at(2).tools.empty());
  EXPECT_EQ(std::get<llm::UserMessage>(client_->requests().at(2).messages.at(1)).text,
            "Situation: ExplicitReplan. How should the plan adapt?");

  EXPECT_EQ(rows(db_, "SELECT payload->>'source', text_content FROM memory_atoms_d4_cosine WHERE kind = 'evidence' "
                      "ORDER BY id"),
            R"(search|search ok;request_replan|{"replan":true};search|search ok;answer|final answer)");
  EXPECT_EQ(rows(db_, "SELECT text_content, payload->>'verdict' FROM memory_atoms_d4_cosine WHERE kind = 'audit' "
                      "ORDER BY id"),
            "observe_task_4|pass;observe_task_4|pass;observe_task_4|pass;converge_goal_2|pass");
  EXPECT_EQ(count("reflection"), "Integer(1)");
  EXPECT_EQ(count("llm_trace"), "Integer(6)");
  EXPECT_EQ(goal_status(), "achieved");
}

TEST_F(AgentTest, TheReportAndAReplayedRunWithoutMisses) {
  // Replay answers a request by its hash, so the script asks nothing twice.
  const Agent a = agent({
      plan(R"({"prompt":"ship","acceptance_criteria":["shipped"]})", R"([{"description":"do it"}])"),
      calls_reply({tool_call("c1", "search")}, "looking"),
      text_reply("final answer"),
      calls_reply({tool_call("v", "verdict", R"({"satisfied":true})")}),
  });
  EXPECT_TRUE(a.tools().contains("request_replan"));
  auto report = a.run("ship it");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(termination_name(report->terminated_by), "success");
  EXPECT_EQ(report->final_answer, "final answer");
  EXPECT_EQ(report->tasks_done, 1u);
  EXPECT_FALSE(report->budget_exceeded);
  EXPECT_TRUE(report->chain_valid);

  auto replay = ReplayClient::from_graph(*graph_);
  ASSERT_TRUE(replay) << replay.error().message();
  ASSERT_TRUE(memory_->create_region("replayed", embedder_));
  auto other = std::make_shared<BeliefGraph>(memory_, "replayed");
  ToolRegistry r = tools();
  AgentConfig config;
  config.recall_context_k = 0;
  const Agent again(*replay, other, r, config, AgentBudget{});
  auto replayed = again.run("ship it");
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_EQ((*replay)->misses(), 0u);
  EXPECT_EQ(replayed->terminated_by, report->terminated_by);
  EXPECT_EQ(replayed->final_answer, report->final_answer);
  EXPECT_EQ(replayed->tasks_done, report->tasks_done);
}

TEST_F(AgentTest, RunsThatEndBeforeOrWithoutAPlan) {
  struct Case {
    AgentBudget budget;
    std::deque<test::Outcome> script;
    std::string want;
    std::optional<std::string> cap;
    std::size_t calls;
  };
  AgentBudget no_steps;
  no_steps.max_steps = 0;
  AgentBudget bad_cost;
  bad_cost.max_cost_usd = -1.0;
  AgentBudget one_step;
  one_step.max_steps = 1;
  one_step.max_tokens = 2;
  const Case cases[] = {
      {no_steps, {plan("{}", "[]")}, "budget_exceeded", "steps", 0},
      {bad_cost, {plan("{}", "[]")}, "invalid_cost_limit", std::nullopt, 0},
      {{}, {text_reply("no plan today")}, "incomplete", std::nullopt, 1},
      // The call of the only step spends the token cap: that step counts.
      {one_step, {plan(R"({"prompt":"g"})", R"([{"description":"t"}])")}, "budget_exceeded", "tokens", 1},
  };
  for (const Case& c : cases) {
    auto report = agent(c.script, c.budget).run("p");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(termination_name(report->terminated_by), c.want);
    EXPECT_EQ(report->budget_exceeded, c.cap);
    EXPECT_EQ(client_->calls(), c.calls);
    EXPECT_FALSE(report->final_answer);
    EXPECT_EQ(report->tasks_done, 0u);
  }
  EXPECT_EQ(count("goal"), "Integer(0)");
  EXPECT_EQ(goal_status(), "");
}

TEST_F(AgentTest, AViolationPastTheDriftBoundAbandonsTheGoal) {
  AgentConfig config;
  config.drift_bound = 0;
  auto report = agent(
                    {
                        plan(R"({"prompt":"look","constraints":["Read-Only"]})", R"([{"description":"t"}])"),
                        calls_reply({tool_call("w", "file_write")}),
                        text_reply("reflected"),
                        text_reply("looked"),
                        calls_reply({tool_call("v", "verdict", R"({"satisfied":true})")}),
                    },
                    {}, config)
                    .run("p");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(termination_name(report->terminated_by), "drift_exceeded");
  EXPECT_EQ(client_->calls(), 5u);
  EXPECT_EQ(goal_status(), "abandoned");
  EXPECT_TRUE(report->chain_valid);
  // The write tool failed its only attempt; its error is the evidence.
  EXPECT_EQ(rows(db_, "SELECT text_content FROM memory_atoms_d4_cosine WHERE kind = 'evidence' ORDER BY id"),
            "tool error: tool file_write failed: boom;looked");
  EXPECT_EQ(rows(db_, "SELECT payload->>'verdict', payload->>'constraints_satisfied' FROM memory_atoms_d4_cosine "
                      "WHERE kind = 'audit' ORDER BY id"),
            "violation|false;drift|true");
}

TEST_F(AgentTest, AModelThatKeepsCallingToolsFailsTheTaskAfterItsTurns) {
  AgentConfig config;
  config.max_react_steps = 2;
  config.max_replans = 0;
  config.max_tool_attempts = 3;
  auto calls = std::make_shared<std::atomic<int>>(0);
  client_ = std::make_shared<test::ScriptedClient>(std::deque<test::Outcome>{
      plan(R"({"prompt":"g"})", R"([{"description":"t"}])"), calls_reply({tool_call("a", "flaky")}),
      calls_reply({tool_call("b", "flaky")}), text_reply("reflected")});
  ToolRegistry r;
  r.register_tool(std::make_unique<test::StubTool>("flaky", ToolPermissions{}, 10, calls));
  config.recall_context_k = 0;
  auto report = Agent(client_, shared_graph(), r, config, AgentBudget{}).run("p");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(termination_name(report->terminated_by), "incomplete");
  EXPECT_EQ(calls->load(), 6) << "three attempts per call";
  EXPECT_EQ(rows(db_, "SELECT payload->>'status', payload->>'attempts', payload->>'last_error' FROM "
                      "memory_atoms_d4_cosine WHERE kind = 'task'"),
            "failed|1|tool call failed after retries; react budget exhausted");
  EXPECT_EQ(goal_status(), "active");
}

TEST_F(AgentTest, AnUnknownToolIsAnsweredToTheModelAndTheViolationSaysWhy) {
  AgentConfig config;
  config.max_replans = 1;
  auto report = agent({plan(R"({"prompt":"g"})", R"([{"description":"t"}])"), calls_reply({tool_call("u1", "nope")}),
                       text_reply("reflected"), text_reply("done")},
                      {}, config)
                    .run("p");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(termination_name(report->terminated_by), "success");
  // The task's next turn goes on from the failed one: the tool error is the
  // answer to the model's call.
  ASSERT_EQ(client_->requests().size(), 4u);
  const std::vector<llm::LlmMessage>& retry = client_->requests()[3].messages;
  ASSERT_GE(retry.size(), 2u);
  EXPECT_EQ(retry.back(), llm::LlmMessage(llm::ToolMessage{"u1", "tool error: unknown tool: nope", true}));
  EXPECT_EQ(rows(db_, "SELECT payload->>'status', payload->>'attempts', payload->>'last_error' FROM "
                      "memory_atoms_d4_cosine WHERE kind = 'task'"),
            "done|1|constraint violation: unknown tool: nope");
  EXPECT_EQ(rows(db_, "SELECT payload->>'reason' FROM memory_atoms_d4_cosine WHERE kind = 'audit' AND "
                      "payload->>'verdict' = 'violation'"),
            "unknown tool: nope");
  EXPECT_TRUE(report->chain_valid);
}

TEST_F(AgentTest, AnInterruptionEndsTheRunBetweenSteps) {
  // Asked before the plan, before its one task add, then before dispatch.
  int asked = 0;
  auto report = agent({plan(R"({"prompt":"g"})", R"([{"description":"t"}])"), text_reply("never")})
                    .run("p", [&] { return ++asked == 3; });
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "agent: run interrupted");
  EXPECT_EQ(client_->calls(), 1u);
  EXPECT_EQ(count("task"), "Integer(1)");
}

// A scripted model that trips a cancel token as its `cancel_at`-th call
// returns: the cancel lands while the run holds the model's answer.
class CancellingClient final : public llm::LlmClient {
 public:
  CancellingClient(std::deque<test::Outcome> script, buffer::SharedCancelToken token, std::size_t cancel_at)
      : inner_(std::move(script)), token_(std::move(token)), cancel_at_(cancel_at) {}
  test::Outcome complete(const llm::CompletionRequest& request) const override {
    test::Outcome answer = inner_.complete(request);
    if (inner_.calls() == cancel_at_) token_->cancel();
    return answer;
  }
  std::string_view model_id() const override { return inner_.model_id(); }
  llm::ClientDescriptor describe() const override { return inner_.describe(); }
  bool supports_structured_output() const override { return false; }
  std::uint64_t count_tokens(std::span<const llm::LlmMessage>) const override { return 0; }

 private:
  test::ScriptedClient inner_;
  buffer::SharedCancelToken token_;
  std::size_t cancel_at_;
};

// Cancels at seeded random points of remember, add_evidence and an agent
// run: the k-th embedding of the operation (the model then stopping for
// the cancel, answering past it, or failing after it) or the k-th model
// call of the run. An operation whose token tripped fails, and only with
// the cancel; what a cancelled remember or add_evidence would have written
// is not there; the region takes writes afterwards.
TEST_F(AgentTest, ACancelAtAnyPointReadsAsTheCancel) {
  std::mt19937_64 rng(roz::test::storage_seed("AgentTest.ACancelAtAnyPointReadsAsTheCancel"));
  using Cancel = test::FaultyEmbedder::Cancel;
  const auto script = [] {
    return std::deque<test::Outcome>{
        plan(R"({"prompt":"ship","acceptance_criteria":["shipped"]})", R"([{"description":"do it"}])"),
        calls_reply({tool_call("c1", "search")}, "looking"),
        text_reply("final answer"),
        calls_reply({tool_call("v", "verdict", R"({"satisfied":true})")}),
    };
  };
  const auto region_atoms = [&](const std::string& region) {
    return rows(db_, "SELECT count(*) FROM memory_atoms_d4_cosine a JOIN memory_regions r ON r.id = a.region_id "
                     "WHERE r.name = '" + region + "'") + "/" + rows(db_, "SELECT count(*) FROM memory_edges");
  };
  const char* const operations[] = {"remember", "add_evidence", "agent run"};
  int cancels = 0;
  int trial = 0;
  for (; roz::test::more_rounds(trial, 300, cancels); ++trial) {
    const std::string region = "r" + std::to_string(trial);
    ASSERT_TRUE(memory_->create_region(region, embedder_));
    auto graph = std::make_shared<BeliefGraph>(memory_, region);
    const int operation = trial % 3;
    AtomId task = 0;
    if (operation == 1) {
      auto goal = add_goal(*graph, Goal{"ship", {}, {}, std::nullopt});
      ASSERT_TRUE(goal);
      auto added = add_task(*graph, Task{"t", TaskStatus::Pending, 0, std::nullopt}, {}, *goal);
      ASSERT_TRUE(added);
      task = *added;
    }
    auto token = std::make_shared<buffer::CancelToken>();
    db_->set_cancel(token);
    const bool by_model = operation == 2 && rng() % 2 == 0;
    embedder_->cancel = static_cast<Cancel>(rng() % 3);
    // A run embeds a dozen texts or so: a later k leaves it uncancelled.
    embedder_->cancel_at = by_model ? 0 : embedder_->calls() + 1 + static_cast<int>(rng() % (operation == 2 ? 16 : 1));
    const std::size_t model_cancel_at = by_model ? 1 + rng() % 5 : 0;
    const std::string before = region_atoms(region);
    std::optional<std::string> failure;  // the error's text
    bool is_cancel = false;
    const auto failed = [&](const GraphError& error) {
      failure = error.message();
      is_cancel = error.is_cancel();
    };
    if (operation == 0) {
      const mem::AtomInput note = record_draft("fact", "a note to keep", llm::make_object({}));
      auto id = memory_->remember(region, note, {}, std::nullopt);
      if (!id) failed(GraphError(id.error()));
    } else if (operation == 1) {
      auto id = add_evidence(*graph, Evidence{"search", "what was found"}, task);
      if (!id) failed(id.error());
    } else {
      auto client = std::make_shared<CancellingClient>(script(), token, model_cancel_at);
      AgentConfig config;
      config.recall_context_k = 0;
      ToolRegistry r = tools();
      auto report = Agent(client, graph, r, config, AgentBudget{}).run("ship it");
      if (!report) {
        failure = report.error().message();
        const auto* graph_error = report.error().get_if<GraphError>();
        const auto* trace = report.error().get_if<AgentRunError::TracePersistFailed>();
        is_cancel = (graph_error != nullptr && graph_error->is_cancel()) ||
                    (trace != nullptr && trace->error.is_cancel() && *failure == "the operation was cancelled");
      }
    }
    embedder_->cancel_at = 0;
    db_->set_cancel(nullptr);
    const std::string what = std::string(operations[operation]) + " in trial " + std::to_string(trial);
    ASSERT_EQ(failure.has_value(), token->is_set()) << what << ": " << failure.value_or("ok");
    if (failure) {
      ++cancels;
      ASSERT_TRUE(is_cancel) << what << ": " << *failure;
      if (operation < 2) {
        EXPECT_EQ(region_atoms(region), before) << what;
      }
    }
    ASSERT_TRUE(graph->remember(record_draft("fact", "after", llm::make_object({})))) << what;
  }
  EXPECT_GT(cancels, trial / 2);
}

}  // namespace
}  // namespace roz::ai
