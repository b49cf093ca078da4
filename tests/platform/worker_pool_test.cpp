#include "platform/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
