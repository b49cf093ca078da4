#include "platform/thread_stack.h"

#include <gtest/gtest.h>

#include "support/small_stack.h"

namespace roz::platform {
namespace {

// A frame of at least 64 KiB between the caller and the measurement.
[[gnu::noinline]] std::size_t remaining_below_a_big_frame() {
  volatile char frame[64 * 1024];
  frame[0] = 0;
  frame[sizeof frame - 1] = 0;
  return remaining_stack().value_or(0);
}

TEST(ThreadStack, RemainingStackIsMeasuredOnTheCallingThread) {
  constexpr std::size_t kStack = 512 * 1024;
  std::optional<std::size_t> at_start;
  std::size_t deeper = 0;
  ASSERT_TRUE(test::run_with_stack(kStack, [&] {
    at_start = remaining_stack();
    deeper = remaining_below_a_big_frame();
  }));
  ASSERT_TRUE(at_start);
  EXPECT_LE(*at_start, kStack);
  EXPECT_GT(*at_start, kStack - 64 * 1024);
  EXPECT_LE(deeper + 64 * 1024, *at_start);
  // The main thread's stack, which may grow, is known too.
  EXPECT_TRUE(remaining_stack());
}

}  // namespace
}  // namespace roz::platform
