#include "ai/metered_completion.h"

#include <gtest/gtest.h>

#include "ai/scripted_client.h"

namespace roz::ai {
namespace {

using test::reply;
using test::ScriptedClient;

std::string failure_text(const MeteredFailure& f) {
  if (const auto* stop = std::get_if<MeteredStop>(&f)) return "stop: " + stop->message;
  return "client: " + std::get<llm::LlmClientError>(f).message();
}

TEST(MeteredCompletion, LogsEveryCallAndStopsAtTheCaps) {
  auto client = std::make_shared<ScriptedClient>(std::deque<test::Outcome>{
      reply("one", llm::TokenUsage{40, 20, 0.01}),
      std::unexpected(llm::LlmClientError::http(429, "slow down", 3)),
  });
  auto log = std::make_shared<CallLog>();
  AgentBudget budget;
  budget.max_tokens = 100;
  MeteredCompletion metered(client, budget, std::chrono::steady_clock::now(), log);

  auto first = metered.complete({});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "one");
  EXPECT_EQ(metered.spent().tokens, 60u);

  // A client failure comes back as itself, though it made the tokens
  // unavailable; the next call stops before reaching the client.
  auto second = metered.complete({});
  ASSERT_FALSE(second);
  EXPECT_EQ(failure_text(second.error()), "client: llm http 429: slow down");
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].model_id, "scripted-model");
  EXPECT_EQ((*log)[0].attempt, 1u);
  EXPECT_FALSE((*log)[1].outcome);

  auto third = metered.complete({});
  ASSERT_FALSE(third);
  EXPECT_EQ(failure_text(third.error()), "stop: token usage is unavailable; the token budget cannot be checked");
  EXPECT_EQ(client->calls(), 2u) << "a stop before the call never reaches the client";
  EXPECT_EQ(log->size(), 2u);
}

TEST(MeteredCompletion, ChecksStartFromWhatTheRunSpentAlready) {
  auto client = std::make_shared<ScriptedClient>(std::deque<test::Outcome>{reply("one", llm::TokenUsage{1, 1, 0.0})});
  auto log = std::make_shared<CallLog>();
  AgentBudget budget;
  budget.max_tokens = 100;
  Usage run;
  run.tokens = 100;
  MeteredCompletion metered(client, budget, std::chrono::steady_clock::now(), log, run);
  auto r = metered.complete({});
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_text(r.error()), "stop: budget exceeded: tokens");
  EXPECT_EQ(client->calls(), 0u);
  EXPECT_TRUE(log->empty());
}

TEST(MeteredCompletion, ClientErrorsComeBackUnchanged) {
  auto client = std::make_shared<ScriptedClient>(std::deque<test::Outcome>{
      std::unexpected(llm::LlmClientError::unsupported("tools not offered")),
  });
  auto log = std::make_shared<CallLog>();
  MeteredCompletion metered(client, AgentBudget{}, std::chrono::steady_clock::now(), log);
  auto r = metered.complete({});
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_text(r.error()), "client: llm request unsupported: tools not offered");
  EXPECT_TRUE(metered.spent().tokens_available) << "a refusal before sending costs nothing";

  AgentBudget no_time;
  no_time.max_wall_secs = 0;
  MeteredCompletion expired(client, no_time, std::chrono::steady_clock::now(), log);
  auto stopped = expired.complete({});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(failure_text(stopped.error()), "stop: budget exceeded: wall");
  EXPECT_EQ(client->calls(), 1u);
}

}  // namespace
}  // namespace roz::ai
