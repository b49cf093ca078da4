#include "platform/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"

namespace roz::platform {
namespace {

TEST(WorkerPool, ResultsComeBackInIndexOrderWhateverTheThreadCount) {
  std::vector<std::uint64_t> expected(1000);
  for (std::uint64_t i = 0; i < expected.size(); ++i) expected[i] = i * i + 7;
  for (unsigned threads : {1u, 2u, 8u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.concurrency(), threads);
    auto got = pool.map<std::uint64_t>(expected.size(), [](std::uint64_t i) { return i * i + 7; });
    EXPECT_EQ(got, expected) << threads << " threads";
    std::atomic<std::uint64_t> sum{0};
    pool.for_each_range(1001, 64, [&](std::uint64_t b, std::uint64_t e) {
      ASSERT_LE(e - b, 64u);
      for (auto i = b; i < e; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 1000u * 1001u / 2);
  }
}

TEST(WorkerPool, SpreadsWorkAndAllowsNestedBatches) {
  WorkerPool pool(4);
  std::mutex m;
  std::condition_variable joined;
  std::set<std::thread::id> ids;
  std::atomic<int> inner{0};
  pool.for_each(64, [&](std::uint64_t) {
    {
      // Every task waits (for a while) until all four threads have taken
      // one: a pool that left tasks to the caller alone would time out.
      std::unique_lock lock(m);
      ids.insert(std::this_thread::get_id());
      joined.notify_all();
      joined.wait_for(lock, std::chrono::seconds(10), [&] { return ids.size() == 4; });
    }
    // A task that starts a batch of its own must not wait on itself.
    pool.for_each(8, [&](std::uint64_t) { ++inner; });
  });
  EXPECT_EQ(inner.load(), 64 * 8);
  EXPECT_EQ(ids.size(), 4u);
  pool.for_each(0, [](std::uint64_t) { FAIL(); });
}

// A task that throws ends its batch: the caller gets the failure of the
// lowest-numbered task that failed once the tasks begun have ended, and
// the pool serves the next batch. With one thread the first failure ends
// the loop at once.
TEST(WorkerPool, ATaskThatThrowsEndsItsBatchAndReachesTheCaller) {
  for (unsigned threads : {1u, 4u}) {
    WorkerPool pool(threads);
    std::atomic<std::uint64_t> ran{0};
    try {
      pool.for_each(10000, [&](std::uint64_t i) {
        ++ran;
        if (i == 40) throw std::runtime_error("task 40");
        if (i == 9000) throw std::bad_alloc();
      });
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 40");
    }
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 41u);
    }
    std::atomic<std::uint64_t> sum{0};
    pool.for_each(100, [&](std::uint64_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 4950u);
  }
}

// The pool runs on the threads the system gives it: one that cannot
// start leaves a pool of fewer, down to the caller alone, and a batch
// still runs whole. The pool's own fault point stands for a task that ran
// out of memory.
TEST(WorkerPool, RunsOnTheThreadsItCouldStartAndPassesOnATasksFailure) {
  struct Case {
    std::uint64_t starts_before_failure;
    unsigned concurrency;
  };
  for (const Case c : {Case{0, 1}, Case{2, 3}}) {
    arm_fault(kThreadStartFaultSite, c.starts_before_failure, FaultKind::OutOfMemory);
    WorkerPool pool(6);
    EXPECT_TRUE(fault_fired());
    EXPECT_EQ(pool.concurrency(), c.concurrency);
    std::atomic<std::uint64_t> sum{0};
    pool.for_each(1000, [&](std::uint64_t i) { sum += i; });
    EXPECT_EQ(sum.load(), 499500u);
    arm_fault(kPoolTaskFaultSite, 7, FaultKind::OutOfMemory);
    EXPECT_THROW(pool.for_each(1000, [&](std::uint64_t) {}), std::bad_alloc);
    EXPECT_TRUE(fault_fired());
  }
}

// A child forked while the pool's threads wait has none of them: its
// batches run on the calling thread, and the pool goes away without a join.
TEST(WorkerPool, AForkedChildRunsItsBatchesAlone) {
  auto pool = std::make_unique<WorkerPool>(4);
  std::atomic<std::uint64_t> parent_sum{0};
  pool->for_each(64, [&](std::uint64_t i) { parent_sum += i; });
  ASSERT_EQ(parent_sum.load(), 2016u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint64_t sum = 0;
    const auto self = std::this_thread::get_id();
    bool alone = true;
    pool->for_each(64, [&](std::uint64_t i) {
      sum += i;
      alone = alone && std::this_thread::get_id() == self;
    });
    pool.reset();
    ::_exit(sum == 2016 && alone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace roz::platform
