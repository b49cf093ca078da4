#include "platform/thread_stack.h"

#include <gtest/gtest.h>

#include "support/small_stack.h"

namespace roz::platform {
namespace {

constexpr std::size_t kKiB = 1024;

// A frame of at least 64 KiB between the caller and the measurement.
[[gnu::noinline]] std::size_t remaining_below_a_big_frame() {
  volatile char frame[64 * kKiB];
  frame[0] = 0;
  frame[sizeof frame - 1] = 0;
  return remaining_stack().value_or(0);
}

struct Measured {
  std::optional<std::size_t> at_start;
  std::size_t deeper = 0;
};

Measured measure_on_a_thread_of(std::size_t stack) {
  Measured m;
  EXPECT_TRUE(test::run_with_stack(stack, [&] {
    m.at_start = remaining_stack();
    m.deeper = remaining_below_a_big_frame();
  }));
  return m;
}

TEST(ThreadStack, RemainingStackIsMeasuredOnTheCallingThread) {
  // A small stack, as worker pools and embedding programs give.
  constexpr std::size_t kSmall = 512 * kKiB;
  const Measured small = measure_on_a_thread_of(kSmall);
  ASSERT_TRUE(small.at_start);
  EXPECT_LE(*small.at_start, kSmall);
  EXPECT_LE(small.deeper + 64 * kKiB, *small.at_start);
#if !defined(__SANITIZE_THREAD__)
  // A thread's start takes little of its stack, except under
  // ThreadSanitizer: it keeps its per-thread state (over 700 KiB) in the
  // thread's static TLS, which the system carves from the top of the stack,
  // enlarging a stack too small to hold it.
  EXPECT_GT(*small.at_start, kSmall - 64 * kKiB);
#endif
  // What a thread's start takes is the same on two stacks that both hold
  // it, so the larger leaves the difference more, whatever the build. (Both
  // below a quarter of the default 8 MiB: the system hands a new thread a
  // stack kept from one that ended when it is at most four times the size
  // asked for, and the worker pools' threads end with such stacks.)
  const Measured one = measure_on_a_thread_of(1024 * kKiB);
  const Measured larger = measure_on_a_thread_of(1536 * kKiB);
  ASSERT_TRUE(one.at_start && larger.at_start);
  EXPECT_LE(*larger.at_start, 1536 * kKiB);
  ASSERT_GT(*larger.at_start, *one.at_start);
  EXPECT_NEAR(static_cast<double>(*larger.at_start - *one.at_start), 512.0 * kKiB, 64.0 * kKiB);
  // The main thread's stack, which may grow, is known too.
  EXPECT_TRUE(remaining_stack());
}

}  // namespace
}  // namespace roz::platform
