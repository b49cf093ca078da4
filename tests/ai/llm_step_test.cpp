// The metered model call of a run and the message list of a subtask turn.
#include "ai/llm_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/goal_task.h"
#include "ai/run_fixture.h"

namespace roz::ai {
namespace {

using test::text_reply;

class LlmStepTest : public test::RunTest {
 protected:
  llm::CompletionRequest request() {
    llm::CompletionRequest r;
    r.messages = {llm::UserMessage{"hi"}};
    return r;
  }
  ResolvedPrompt prompt() { return AgentConfig{}.resolve_prompt(PromptId::Execute); }
};

TEST_F(LlmStepTest, AnInvalidCostCapIsRefusedBeforeAnyCall) {
  for (double cap : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    RunContext c = context({text_reply("never")});
    c.budget.max_cost_usd = cap;
    auto r = llm_step(c, request(), prompt());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "max_cost_usd must be finite and nonnegative");
    EXPECT_EQ(client_->calls(), 0u);
  }
  EXPECT_EQ(count("llm_trace"), "Integer(0)");
}

TEST_F(LlmStepTest, RefusalLikeFinishesFailAfterTheCallIsRecorded) {
  struct Case {
    llm::FinishReason finish;
    bool with_call;
    std::string want;
  };
  const Case cases[] = {
      {llm::FinishReason::Stop, false, "ok"},
      {llm::FinishReason::Length, false, "ok"},
      {llm::FinishReason::ToolUse, true, "ok"},
      {llm::FinishReason::ToolUse, false, "llm backend error: provider reported tool use without a dispatchable tool call"},
      {llm::FinishReason::Refusal, false, "llm backend error: provider refused the request"},
      {llm::FinishReason::ContentFilter, false, "llm backend error: provider filtered the response content"},
      {llm::FinishReason::Error, true, "llm backend error: provider reported an error disposition"},
  };
  int n = 0;
  for (const Case& c : cases) {
    llm::CompletionResponse response = text_reply("x");
    response.finish_reason = c.finish;
    if (c.with_call) response.tool_calls = {test::tool_call("1", "t")};
    RunContext ctx = context({response});
    ctx.config.temperature = 0.25f;
    ctx.config.seed = 9;
    auto r = llm_step(ctx, request(), prompt());
    EXPECT_EQ(r ? "ok" : r.error().message(), c.want);
    if (!r) {
      EXPECT_EQ(r.error().tag(), 32);
    }
    ASSERT_EQ(client_->requests().size(), 1u);
    EXPECT_EQ(client_->requests()[0].temperature, 0.25f);
    EXPECT_EQ(client_->requests()[0].seed, 9u);
    EXPECT_EQ(ctx.usage.tokens, 2u);
    EXPECT_EQ(count("llm_trace"), "Integer(" + std::to_string(++n) + ")");
  }
}

TEST_F(LlmStepTest, UnknownUsageStopsAtTheCheckAfterTheCallAndAClientErrorIsTheModelCallError) {
  // The check after the call already sees the usage it cannot tell.
  RunContext c = context({test::reply("no usage", std::nullopt), text_reply("never")});
  auto first = llm_step(c, request(), prompt());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "token usage is unavailable; the token budget cannot be checked");
  auto second = llm_step(c, request(), prompt());
  ASSERT_FALSE(second);
  EXPECT_EQ(client_->calls(), 1u);
  EXPECT_EQ(count("llm_trace"), "Integer(1)");

  RunContext failing = context({std::unexpected(llm::LlmClientError::unsupported("no tools here"))});
  auto r = llm_step(failing, request(), prompt());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tag(), 32);
  EXPECT_TRUE(failing.usage.tokens_available);

  // A call that failed after it was sent leaves the usage unknown, yet it
  // is reported as its own failure, not as the usage stop; it is recorded.
  const llm::LlmClientError sent_failures[] = {llm::LlmClientError::http(401, "bad key", std::nullopt),
                                               llm::LlmClientError::backend("down"),
                                               llm::LlmClientError::transport("reset")};
  for (const llm::LlmClientError& error : sent_failures) {
    RunContext ctx = context({std::unexpected(error)});
    auto failed = llm_step(ctx, request(), prompt());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().tag(), 32);
    EXPECT_EQ(failed.error().message(), error.message());
    EXPECT_FALSE(ctx.usage.tokens_available);
  }
  EXPECT_EQ(count("llm_trace"), "Integer(5)");
}

TEST_F(LlmStepTest, SubtaskMessagesHoldGoalRecalledContextAndSubtask) {
  RunContext c = context({});
  const std::vector<llm::LlmMessage> earlier = {llm::AssistantMessage{"before", {}}};
  auto plain = subtask_messages(c, "write it", "sys", earlier);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<llm::LlmMessage>{llm::SystemMessage{"sys"}, llm::UserMessage{"Current subtask: write it"},
                                                  llm::AssistantMessage{"before", {}}}));

  auto goal = add_goal(*graph_, Goal{"ship the thing", {}, {}, std::nullopt});
  ASSERT_TRUE(goal);
  c.goal_id = *goal;
  ASSERT_TRUE(graph_->remember(record_draft("fact", "the thing ships on friday", llm::make_object({}))));
  c.config.recall_context_k = 2;
  c.config.recall_context.kinds = {"fact"};
  auto recalled = subtask_messages(c, "thing ships", "sys", {});
  ASSERT_TRUE(recalled) << recalled.error().message();
  EXPECT_EQ(std::get<llm::UserMessage>((*recalled)[1]).text,
            "Goal: ship the thing\nRelevant context:\n- the thing ships on friday\nCurrent subtask: thing ships");

  // A goal that can no longer be read leaves its line out.
  c.goal_id = 4242;
  c.config.recall_context_k = 0;
  auto gone = subtask_messages(c, "x", "sys", {});
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::get<llm::UserMessage>((*gone)[1]).text, "Current subtask: x");
}

TEST(AppendToolTurn, AssistantTurnThenOneToolMessagePerResult) {
  const llm::ToolCall a = test::tool_call("c1", "file_read");
  const llm::ToolCall b = test::tool_call("c2", "list_dir");
  auto got = append_tool_turn({llm::UserMessage{"u"}}, "thinking", {a, b},
                              {ToolOutcome{a, "text", false}, ToolOutcome{b, "tool error: tool list_dir failed: x", true}});
  EXPECT_EQ(got, (std::vector<llm::LlmMessage>{llm::UserMessage{"u"}, llm::AssistantMessage{"thinking", {a, b}},
                                              llm::ToolMessage{"c1", "text", false},
                                              llm::ToolMessage{"c2", "tool error: tool list_dir failed: x", true}}));
}

}  // namespace
}  // namespace roz::ai
