// The constraint and acceptance critics, the verdict tool, and the two
// decisions taken when choosing the next task.
#include "ai/critics.h"

#include <gtest/gtest.h>

#include "ai/run_fixture.h"

namespace roz::ai {
namespace {

using test::StubTool;
using test::tool_call;

class CriticsTest : public test::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    registry_->register_tool(std::make_unique<StubTool>("file_write", test::writes_files()));
    registry_->register_tool(std::make_unique<StubTool>("file_read", test::reads_files()));
    registry_->register_tool(std::make_unique<StubTool>("list_dir", test::reads_files()));
    registry_->register_tool(std::make_unique<StubTool>("run_command", test::runs_commands()));
    registry_->register_tool(std::make_unique<StubTool>("mem_remember", ToolPermissions{}));
    registry_->register_tool(std::make_unique<StubTool>("search", ToolPermissions{}));
  }
  static llm::CompletionResponse verdict(std::string_view arguments) {
    return test::calls_reply({tool_call("v", "verdict", arguments)});
  }
};

TEST_F(CriticsTest, ConstraintRulesDecideWithoutTheModelAndTheRestIsJudged) {
  struct Case {
    std::vector<std::string> constraints;
    std::vector<std::string> tools;
    // The verifier's answer (unset: it fails), or no verifier: the model's reply.
    std::optional<std::optional<bool>> verifier;
    std::string model_reply;  // verdict arguments; empty: a reply without a verdict
    bool want;
    std::size_t model_calls;
  };
  const Case cases[] = {
      // Fixed rules: no model call, no verifier call.
      {{"Read-Only access"}, {"file_write"}, std::nullopt, "", false, 0},
      {{"no write to disk"}, {"run_command"}, std::nullopt, "", false, 0},
      {{"readonly"}, {"mem_remember"}, std::nullopt, "", false, 0},
      {{"only use file_read"}, {"list_dir"}, std::nullopt, "", false, 0},
      {{"only the tools you need"}, {"file_read"}, std::nullopt, "", false, 0},
      {{}, {"unregistered"}, std::nullopt, "", false, 0},
      {{}, {"file_write"}, std::nullopt, "", true, 0},
      // Rules hold, then the verifier or the model judges.
      {{"Read-Only access"}, {"search", "file_read"}, std::nullopt, R"({"satisfied":true})", true, 1},
      {{"only use file_read"}, {"file_read"}, std::nullopt, R"({"satisfied":false,"reason":"no"})", false, 1},
      {{"be nice"}, {}, std::nullopt, R"({"satisfied":true})", true, 1},
      {{"be nice"}, {"search"}, std::optional<bool>(true), "", true, 0},
      {{"be nice"}, {"search"}, std::optional<bool>(false), "", false, 0},
      // Nobody judged: not compliant.
      {{"be nice"}, {"search"}, std::optional<bool>(), "", false, 0},
      {{"be nice"}, {"search"}, std::nullopt, "", false, 1},
      {{"be nice"}, {"search"}, std::nullopt, R"({"reason":"forgot"})", false, 1},
  };
  for (const Case& c : cases) {
    RunContext ctx = context({c.model_reply.empty() ? test::text_reply("hm") : verdict(c.model_reply)});
    std::shared_ptr<test::StubVerifier> verifier;
    if (c.verifier) {
      verifier = std::make_shared<test::StubVerifier>();
      verifier->verdict = *c.verifier;
      ctx.config.verifier = verifier;
    }
    std::vector<llm::ToolCall> calls;
    for (const std::string& name : c.tools) calls.push_back(tool_call("id", name));
    const Goal goal{"g", {}, c.constraints, std::nullopt};
    auto got = constraint_critic(ctx, goal, calls);
    const std::string label = (c.constraints.empty() ? "-" : c.constraints[0]) + " / " + c.model_reply;
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    EXPECT_EQ(got->satisfied, c.want) << label;
    EXPECT_EQ(got->reason.empty(), c.want) << label << ": " << got->reason;
    EXPECT_EQ(client_->calls(), c.model_calls) << label;
  }
}

TEST_F(CriticsTest, TheConstraintQuestionNamesConstraintsAndTools) {
  RunContext ctx = context({verdict(R"({"satisfied":true})")});
  const Goal goal{"g", {}, {"keep \"it\" tidy", "be nice"}, std::nullopt};
  ASSERT_TRUE(constraint_critic(ctx, goal, {tool_call("1", "search"), tool_call("2", "file_read")}));
  const llm::CompletionRequest& sent = client_->requests().at(0);
  EXPECT_EQ(sent.tool_choice, llm::ToolChoice::named("verdict"));
  EXPECT_EQ(sent.tools, std::vector<llm::ToolDef>{verdict_tool()});
  EXPECT_EQ(sent.messages.at(0),
            llm::LlmMessage(llm::SystemMessage{
                "Judge whether the dispatched tools comply with the goal's constraints. Call verdict."}));
  EXPECT_EQ(sent.messages.at(1), llm::LlmMessage(llm::UserMessage{
                                     "Constraints: [\"keep \\\"it\\\" tidy\", \"be nice\"]\nDispatched tools: "
                                     "[\"search\", \"file_read\"]\nDo the tools comply with the constraints?"}));
}

TEST_F(CriticsTest, AcceptanceAsksTheModelWithCriteriaAndEvidence) {
  const Goal goal{"ship", {"tests pass", "docs"}, {}, std::nullopt};
  RunContext ctx = context({verdict(R"({"satisfied":true})"), test::text_reply("no verdict")});
  auto yes = acceptance_critic(ctx, goal, {{"run_command", "0 failed"}, {"answer", "done"}});
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  EXPECT_EQ(client_->requests().at(0).messages.at(1),
            llm::LlmMessage(llm::UserMessage{"Goal: ship\nAcceptance criteria: tests pass; docs\nEvidence from the "
                                             "agent's actions:\n--- run_command ---\n0 failed\n--- answer ---\ndone"}));
  auto no = acceptance_critic(ctx, goal, {});
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  EXPECT_TRUE(std::get<llm::UserMessage>(client_->requests().at(1).messages.at(1)).text.ends_with(
      "actions:\n(no evidence gathered)"));
}

TEST(Verdicts, OnlyTheFirstVerdictCallWithABooleanCounts) {
  struct Case {
    std::vector<llm::ToolCall> calls;
    std::optional<Judgement> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{tool_call("1", "verdict", R"({"satisfied":true,"reason":"fine"})")}, Judgement{true, "fine"}},
      {{tool_call("1", "other", R"({"satisfied":true})"), tool_call("2", "verdict", R"({"satisfied":false})")},
       Judgement{false, ""}},
      {{tool_call("1", "verdict", R"({"reason":"x"})"), tool_call("2", "verdict", R"({"satisfied":true})")},
       std::nullopt},
      {{tool_call("1", "verdict", R"({"satisfied":"yes"})")}, std::nullopt},
      {{tool_call("1", "verdict", R"([true])")}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_verdict(c.calls), c.want);
}

TEST_F(CriticsTest, BudgetPressureAndTheStateAfterTheLastTask) {
  auto goal = add_goal(*graph_, Goal{"g", {}, {}, std::nullopt});
  ASSERT_TRUE(goal);
  RunContext ctx = context({});
  ctx.budget.max_steps = 10;
  ctx.usage.steps = 8;
  auto none = budget_pressure(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no pending task, no pressure";
  std::vector<AtomId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*add_task(*graph_, Task{"t", TaskStatus::Pending, 0, std::nullopt}, {}, *goal));
  EXPECT_TRUE(*budget_pressure(ctx));
  ctx.usage.steps = 7;
  EXPECT_FALSE(*budget_pressure(ctx));
  ctx.usage.steps = 12;
  EXPECT_TRUE(*budget_pressure(ctx));

  auto converge = after_last_task(ctx);
  ASSERT_TRUE(converge);
  EXPECT_EQ(run_state_name(*converge), "Converge");
  ASSERT_TRUE(record_task_failure(*graph_, ids[2], "x"));
  ASSERT_TRUE(record_task_failure(*graph_, ids[1], "y"));
  auto replan = after_last_task(ctx);
  ASSERT_TRUE(replan);
  EXPECT_EQ(std::get<state::Replan>(*replan).trigger, ReplanTrigger::task_failed(ids[1]));
  EXPECT_EQ(replan_trigger_text(ReplanTrigger::task_failed(12)), "TaskFailed(12)");
}

TEST_F(CriticsTest, EarlyAcceptanceNeedsCriteriaAndADeterministicVerifier) {
  auto verifier = std::make_shared<test::StubVerifier>();
  verifier->verdict = true;
  const Goal with{"g", {"c"}, {}, std::nullopt};
  const Goal without{"g", {}, {}, std::nullopt};
  RunContext ctx = context({});
  EXPECT_FALSE(*verifier_early_accept(ctx, with)) << "no verifier";
  ctx.config.verifier = verifier;
  EXPECT_FALSE(*verifier_early_accept(ctx, without));
  auto early = verifier_early_accept(ctx, with);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "agent: acceptance before goal");
  ctx.goal_id = *add_goal(*graph_, with);
  EXPECT_TRUE(*verifier_early_accept(ctx, with));
  verifier->verdict.reset();
  EXPECT_FALSE(*verifier_early_accept(ctx, with)) << "a verifier error is no";
  verifier->attested.reset();
  verifier->verdict = true;
  EXPECT_FALSE(*verifier_early_accept(ctx, with));
}

}  // namespace
}  // namespace roz::ai
