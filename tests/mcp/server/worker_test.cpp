#include "mcp/server/worker.h"

#include <gtest/gtest.h>

#include "mcp/mcp_fixture.h"

namespace roz::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = ToolRateLimiter::Clock;

// Runs `calls` immediate calls and returns how many passed and the first refusal's wait.
std::pair<int, std::uint64_t> burst(ToolRateLimiter& limiter, Clock::time_point at, int calls) {
  int passed = 0;
  std::uint64_t wait = 0;
  for (int i = 0; i < calls; ++i) {
    if (auto retry = limiter.admit(at)) {
      if (wait == 0) wait = *retry;
    } else {
      limiter.take();
      ++passed;
    }
  }
  return {passed, wait};
}

TEST(ToolRateLimit, BucketOfAtMostTwentyRefilledPerMinute) {
  const Clock::time_point t0{};
  {
    ToolRateLimiter limiter(60, t0);
    auto [passed, wait] = burst(limiter, t0, 21);
    EXPECT_EQ(passed, 20);
    EXPECT_GE(wait, 1u);
    EXPECT_LE(wait, 1000u);
    // A refusal takes no token; after one second one more passes.
    EXPECT_EQ(burst(limiter, t0 + 1s, 2), std::make_pair(1, std::uint64_t{1000}));
    EXPECT_EQ(test::text(*member(rate_limit_response(test::json("3"), limiter, wait), "error")),
              R"({"code":-31999,"data":{"burst":20,"limitPerMinute":60,"retryAfterMs":1000},"message":"tool invocation rate limit exceeded"})");
  }
  {
    ToolRateLimiter limiter(1, t0);
    auto [passed, wait] = burst(limiter, t0, 2);
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(wait, 60000u);
  }
  {
    ToolRateLimiter limiter(100, t0);
    EXPECT_EQ(limiter.burst(), 20u);
    EXPECT_EQ(burst(limiter, t0, 25).first, 20);
    // A clock that reads earlier than the last refill adds nothing.
    EXPECT_EQ(burst(limiter, t0 - 10s, 1).first, 0);
  }
  {
    // Lacking only a sliver of a token still waits at least 1 ms.
    ToolRateLimiter limiter(60, t0);
    burst(limiter, t0, 20);
    EXPECT_EQ(limiter.admit(t0 + 999999us), std::optional<std::uint64_t>{1});
  }
}

TEST(PendingBytes, BudgetOfThirtyTwoMebibytes) {
  PendingByteBudget budget;
  constexpr std::uint64_t kFrame = 10485760;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.reserve(kFrame));
  EXPECT_FALSE(budget.reserve(kFrame));
  EXPECT_TRUE(budget.reserve(2 * 1048576));
  EXPECT_FALSE(budget.reserve(1));
  EXPECT_FALSE(budget.reserve(UINT64_MAX));
  budget.release(UINT64_MAX);
  EXPECT_EQ(budget.pending(), 0u);
}

}  // namespace
}  // namespace roz::mcp
