#include "ai/budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/llm_call_record.h"

namespace roz::ai {
namespace {

std::string outcome(const BudgetCheck& check) { return check ? "ok" : check.error().message(); }

TEST(Budget, ChecksStopAtEqualityInTheirOrder) {
  struct Case {
    const char* name;
    Usage usage;
    AgentBudget budget;
    std::string transition;
    std::string call;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Usage fresh;
  Usage at_tokens = fresh;
  at_tokens.tokens = 1'000'000;
  Usage below_tokens = fresh;
  below_tokens.tokens = 999'999;
  Usage at_steps = fresh;
  at_steps.steps = 50;
  Usage no_tokens = fresh;
  no_tokens.tokens_available = false;
  no_tokens.cost_available = false;
  Usage wall_and_cost = fresh;
  wall_and_cost.wall_secs = 600;
  wall_and_cost.cost_usd = 2.0;
  Usage no_cost = fresh;
  no_cost.cost_available = false;
  Usage at_proposals = fresh;
  at_proposals.proposals = 100'000;
  Usage at_checker = fresh;
  at_checker.checker_calls = 1'000'000;
  const auto capped = [](double limit) {
    AgentBudget b;
    b.max_cost_usd = limit;
    return b;
  };
  const Case cases[] = {
      {"fresh", fresh, {}, "ok", "ok"},
      {"tokens at cap", at_tokens, {}, "budget exceeded: tokens", "budget exceeded: tokens"},
      {"tokens below cap", below_tokens, {}, "ok", "ok"},
      {"steps at cap", at_steps, {}, "budget exceeded: steps", "ok"},
      {"tokens unavailable before cost", no_tokens, capped(1.0),
       "token usage is unavailable; the token budget cannot be checked",
       "token usage is unavailable; the token budget cannot be checked"},
      {"wall and cost over", wall_and_cost, capped(1.0), "budget exceeded: wall", "budget exceeded: cost"},
      {"cost unavailable", no_cost, capped(1.0), "cost is unavailable; the cost budget cannot be checked",
       "cost is unavailable; the cost budget cannot be checked"},
      {"cost unavailable, no cap", no_cost, {}, "ok", "ok"},
      {"limit NaN", at_steps, capped(nan), "max_cost_usd must be finite and nonnegative",
       "max_cost_usd must be finite and nonnegative"},
      {"limit infinite", fresh, capped(inf), "max_cost_usd must be finite and nonnegative",
       "max_cost_usd must be finite and nonnegative"},
      {"limit negative", fresh, capped(-1.0), "max_cost_usd must be finite and nonnegative",
       "max_cost_usd must be finite and nonnegative"},
      {"limit negative zero", fresh, capped(-0.0), "budget exceeded: cost", "budget exceeded: cost"},
      {"proposals at cap", at_proposals, {}, "budget exceeded: proposals", "ok"},
      {"checker calls at cap", at_checker, {}, "budget exceeded: checker_calls", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(transition_check(c.usage, c.budget)), c.transition) << c.name;
    EXPECT_EQ(outcome(call_check(c.usage, c.budget)), c.call) << c.name;
  }
}

LlmCallRecord answered(std::optional<llm::TokenUsage> usage) {
  llm::CompletionResponse response;
  response.usage = usage;
  return LlmCallRecord{{}, "m", llm::ClientDescriptor::in_process(), response, 1};
}

LlmCallRecord failed(llm::LlmClientError error) {
  return LlmCallRecord{{}, "m", llm::ClientDescriptor::in_process(), std::unexpected(std::move(error)), 1};
}

TEST(Budget, AccountingKeepsUnavailableAmountsUnavailable) {
  Usage u;
  account(u, answered(llm::TokenUsage{10, 5, 0.25}));
  EXPECT_EQ(u.tokens, 15u);
  EXPECT_DOUBLE_EQ(u.cost_usd, 0.25);
  EXPECT_TRUE(u.tokens_available && u.cost_available);

  account(u, failed(llm::LlmClientError::unsupported("no tools")));
  EXPECT_EQ(u.tokens, 15u);
  EXPECT_TRUE(u.tokens_available && u.cost_available);

  Usage priceless = u;
  account(priceless, answered(llm::TokenUsage{1, 1, std::nullopt}));
  EXPECT_EQ(priceless.tokens, 17u);
  EXPECT_TRUE(priceless.tokens_available);
  EXPECT_FALSE(priceless.cost_available);
  account(priceless, answered(llm::TokenUsage{1, 1, 0.5}));
  EXPECT_FALSE(priceless.cost_available) << "an unavailable cost never comes back";

  Usage negative = u;
  account(negative, answered(llm::TokenUsage{1, 1, -0.5}));
  EXPECT_FALSE(negative.cost_available);

  Usage silent = u;
  account(silent, answered(std::nullopt));
  EXPECT_FALSE(silent.tokens_available);
  EXPECT_FALSE(silent.cost_available);
  EXPECT_EQ(outcome(call_check(silent, AgentBudget{})),
            "token usage is unavailable; the token budget cannot be checked");

  Usage broken = u;
  account(broken, failed(llm::LlmClientError::http(500, "oops", std::nullopt)));
  EXPECT_FALSE(broken.tokens_available || broken.cost_available);

  Usage full = u;
  full.tokens = std::numeric_limits<std::uint64_t>::max() - 3;
  account(full, answered(llm::TokenUsage{2, 2, 0.0}));
  EXPECT_FALSE(full.tokens_available) << "an overflowing sum";
}

}  // namespace
}  // namespace roz::ai
