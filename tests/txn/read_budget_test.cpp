#include "txn/read_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace roz::txn {
namespace {

TEST(ReadBudget, ChargesAreAllOrNothing) {
  ReadBudget b(100, 60);
  EXPECT_TRUE(b.charge(0));
  EXPECT_TRUE(b.charge(60));
  EXPECT_EQ(b.remaining(), 40u);
  auto over_limit = b.charge(61);
  ASSERT_FALSE(over_limit);
  EXPECT_EQ(over_limit.error().message(),
            "read materialization budget exceeded: value is 61 bytes, per-value limit is 60 bytes, 40 bytes remain");
  EXPECT_TRUE(b.charge(40));
  EXPECT_EQ(b.remaining(), 0u);
  EXPECT_TRUE(b.charge(0));
  EXPECT_FALSE(b.charge(1));
  EXPECT_TRUE(charge(nullptr, 1u << 30));
}

TEST(ReadBudget, ConcurrentChargesNeverOverspend) {
  for (int round = 0; round < 200; ++round) {
    ReadBudget b(100, 100);
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::thread t1([&] {
      while (!go) {
      }
      ok += b.charge(60).has_value();
    });
    std::thread t2([&] {
      while (!go) {
      }
      ok += b.charge(60).has_value();
    });
    go = true;
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(b.remaining(), 40u);
  }
}

}  // namespace
}  // namespace roz::txn
