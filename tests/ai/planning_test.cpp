// The planning step: the model's submit_plan call read into a goal, the
// run's self-model and a task DAG.
#include "ai/planning.h"

#include <gtest/gtest.h>

#include "ai/run_fixture.h"
#include "ai/self_model.h"
#include "mem/text_format.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

using test::tool_call;

TEST(PlanDecoding, GoalsAndTasksAreReadLeniently) {
  struct Case {
    std::string arguments;
    std::string goal;   // prompt|criteria|constraints, or the error
    std::string tasks;  // description:deps;...
  };
  const Case cases[] = {
      {R"({"goal":{"prompt":"p","acceptance_criteria":["a",1,"b"],"constraints":"[\"c\"]"},"tasks":[]})", "p|a,b|c", ""},
      {R"({"goal":"{\"prompt\":\"from text\"}","tasks":"[{\"description\":\"d\",\"deps\":[0]}]"})", "from text||",
       "d:0;"},
      {R"({"goal":7,"tasks":[{"description":"d","deps":["1",-1,1.5,2]},{"deps":[0]},"x",{"description":"e"}]})", "||",
       "d:2;e:;"},
      {R"({"goal":"not json","tasks":{"description":"d"}})", "||", ""},
      {R"({"tasks":[]})", "agent: plan missing 'goal'", ""},
      {R"(["goal"])", "agent: plan missing 'goal'", ""},
  };
  for (const Case& c : cases) {
    const sql::json::JsonValue args = test::tool_call("", "", c.arguments).arguments;
    auto goal = decode_plan_goal(args);
    std::string got;
    if (!goal) {
      got = goal.error().message();
    } else {
      const auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
        return s;
      };
      got = goal->prompt + "|" + join(goal->acceptance_criteria) + "|" + join(goal->constraints);
      EXPECT_FALSE(goal->target);
    }
    EXPECT_EQ(got, c.goal) << c.arguments;
    std::string tasks;
    for (const PlanTask& t : decode_plan_tasks(args)) {
      tasks += t.description + ":";
      for (std::size_t i = 0; i < t.deps.size(); ++i) tasks += (i ? "," : "") + std::to_string(t.deps[i]);
      tasks += ";";
    }
    EXPECT_EQ(tasks, c.tasks) << c.arguments;
  }
}

class PlanningTest : public test::RunTest {};

TEST_F(PlanningTest, APlanWritesGoalSelfModelAndTasksWithBackwardDependenciesOnly) {
  RunContext c = context({test::calls_reply({tool_call("a", "other"), tool_call("b", "submit_plan", R"({
      "goal": {"prompt": "ship", "acceptance_criteria": ["tests pass"], "constraints": []},
      "tasks": [{"description": "t0"}, {"description": "t1", "deps": [1]}, {"description": "t2", "deps": [0, 5, 1, 2]}]})")})});
  c.prompt = "please ship";
  auto next = plan_goal(c);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(run_state_name(*next), "Dispatch");
  ASSERT_TRUE(c.goal_id && c.self_model_id);
  // Atom 1 is the call's trace.
  EXPECT_EQ(*c.goal_id, 2u);
  EXPECT_EQ(*c.self_model_id, 3u);
  EXPECT_EQ(payload_of(3), sql::json::to_json_text(self_model_payload({"kestrix-agent", 2}, "")));
  EXPECT_EQ(rows(db_, "SELECT id, text_content FROM memory_atoms_d4_cosine WHERE kind = 'task' ORDER BY id"),
            "Integer(4)|t0;Integer(5)|t1;Integer(6)|t2");
  EXPECT_EQ(edges(), "4>2:refines 5>2:refines 6>2:refines 6>4:depends_on 6>5:depends_on");

  const llm::CompletionRequest& sent = client_->requests().at(0);
  EXPECT_EQ(sent.tool_choice, llm::ToolChoice::named("submit_plan"));
  ASSERT_EQ(sent.tools.size(), 1u);
  EXPECT_EQ(sql::json::to_json_text(sent.tools[0].input_schema),
            R"({"properties":{"goal":{"properties":{"acceptance_criteria":{"items":{"type":"string"},"type":"array"},)"
            R"("constraints":{"items":{"type":"string"},"type":"array"},"prompt":{"type":"string"}},"type":"object"},)"
            R"("tasks":{"items":{"properties":{"deps":{"items":{"type":"integer"},"type":"array"},"description":)"
            R"({"type":"string"}},"type":"object"},"type":"array"}},"required":["goal","tasks"],"type":"object"})");
  EXPECT_EQ(sent.messages.at(1), llm::LlmMessage(llm::UserMessage{"please ship"}));
  EXPECT_EQ(count("llm_trace"), "Integer(1)");

  // With tasks in the region the model is not asked again.
  auto again = plan_goal(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(run_state_name(*again), "Dispatch");
  EXPECT_EQ(client_->calls(), 1u);
}

TEST_F(PlanningTest, NoPlanEndsTheRunIncomplete) {
  struct Case {
    llm::CompletionResponse reply;
    std::string want;
  };
  const Case cases[] = {
      {test::text_reply("I refuse to plan"), "Finished"},
      {test::calls_reply({tool_call("a", "Submit_Plan", R"({"goal":{}})")}), "Finished"},
      {test::calls_reply({tool_call("a", "submit_plan", R"({"goal":{"prompt":"g"},"tasks":[]})")}), "Finished"},
  };
  for (const Case& k : cases) {
    RunContext c = context({k.reply});
    auto next = plan_goal(c);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(run_state_name(*next), k.want);
    EXPECT_EQ(std::get<state::Finished>(*next).termination, Termination::of(Termination::Kind::Incomplete));
  }
  // The plan with no usable task still wrote its goal.
  EXPECT_EQ(count("goal"), "Integer(1)");

  // A plan missing its goal is an error and writes nothing.
  RunContext bad = context({test::calls_reply({tool_call("a", "submit_plan", R"({"tasks":[{"description":"x"}]})")})});
  auto failed = plan_goal(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "agent: plan missing 'goal'");
  EXPECT_EQ(count("task"), "Integer(0)");
}

llm::CompletionResponse plan_of(std::string_view goal, std::string_view tasks) {
  return test::calls_reply({tool_call("p", "submit_plan",
                                      std::string(R"({"goal":{"prompt":")") + std::string(goal) + R"("},"tasks":)" +
                                          std::string(tasks) + "}")});
}

TEST_F(PlanningTest, AnEarlierRunsRegionIsResumedOrPlannedAnew) {
  RunContext first = context({plan_of("g1", R"([{"description":"t0"},{"description":"t1","deps":[0]}])")});
  ASSERT_TRUE(plan_goal(first));
  auto listed = tasks(*graph_);
  ASSERT_TRUE(listed && listed->size() == 2u);
  const AtomId t0 = (*listed)[0].first;
  const AtomId t1 = (*listed)[1].first;
  // The earlier run stopped with t0 running and t1 failed.
  ASSERT_TRUE(set_task_status(*graph_, t0, TaskStatus::InProgress));
  ASSERT_TRUE(record_task_failure(*graph_, t1, "x"));

  // The next run takes the tasks over under their goal, without a model call.
  RunContext second = context({});
  auto resumed = plan_goal(second);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(run_state_name(*resumed), "Dispatch");
  EXPECT_EQ(second.goal_id, first.goal_id);
  EXPECT_EQ(second.self_model_id, first.self_model_id);
  EXPECT_EQ(client_->calls(), 0u);
  EXPECT_EQ(rows(db_, "SELECT payload->>'status' FROM memory_atoms_d4_cosine WHERE kind = 'task' ORDER BY id"),
            "pending;pending");

  // Once every task is done, a new run plans its own goal under a new
  // version of the self-model.
  ASSERT_TRUE(set_task_status(*graph_, t0, TaskStatus::Done));
  ASSERT_TRUE(set_task_status(*graph_, t1, TaskStatus::Done));
  RunContext third = context({plan_of("g2", R"([{"description":"t2"}])")});
  auto planned = plan_goal(third);
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(run_state_name(*planned), "Dispatch");
  ASSERT_TRUE(third.goal_id && third.self_model_id);
  EXPECT_NE(*third.goal_id, *first.goal_id);
  EXPECT_NE(*third.self_model_id, *first.self_model_id);
  auto head = verify_self_model_chain(*graph_);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(**head, *third.self_model_id);
  // A new version of the same identity, for the new goal; the chain check
  // above has found its digest its own and naming the version before.
  EXPECT_NE(payload_of(*third.self_model_id).find(
                mem::format_text(R"("goal_ref":{},"identity":"kestrix-agent","prev_hash":")", *third.goal_id)),
            std::string::npos);
  // Within that run, the goal having a task is what keeps the model from being asked again.
  auto again = plan_goal(third);
  ASSERT_TRUE(again);
  EXPECT_EQ(run_state_name(*again), "Dispatch");
  EXPECT_EQ(client_->calls(), 1u);
}

TEST_F(PlanningTest, TaskAddsStopAtAnInterruption) {
  RunContext c = context({plan_of("g", R"([{"description":"a"},{"description":"b"},{"description":"c"}])")});
  int asked = 0;
  c.interrupted = [&] { return ++asked == 3; };
  auto next = plan_goal(c);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "agent: run interrupted");
  EXPECT_EQ(count("task"), "Integer(2)");
}

TEST_F(PlanningTest, TaskAddsStopAtTheWallCap) {
  RunContext c = context({plan_of("g", R"([{"description":"a"},{"description":"b"},{"description":"c"}])")});
  c.budget.max_wall_secs = 5;
  int asked = 0;
  // Past the first add, the run has used ten seconds.
  c.interrupted = [&] {
    if (++asked == 2) c.started -= std::chrono::seconds(10);
    return false;
  };
  auto next = plan_goal(c);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "budget exceeded: wall");
  EXPECT_EQ(count("task"), "Integer(1)");
}

}  // namespace
}  // namespace roz::ai
