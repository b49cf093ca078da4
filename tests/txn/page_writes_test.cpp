#include "txn/page_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace roz::txn {
namespace {

using io::StorageError;

constexpr std::size_t kNone = ~std::size_t{0};

// A plan run against a model of the ring: sealing puts page k into its
// slot position, writing checks that the slot still holds exactly its
// batch, and every ordering rule is checked where it matters.
struct Model {
  PageWritePlan plan;
  std::size_t fail_seal = kNone;   // the page whose seal fails
  bool throw_at_seal = false;      // ... by throwing, as memory that runs out does
  std::size_t fail_write = kNone;  // the batch start whose write fails
  bool fail_gather = false;
  bool fail_combine = false;

  std::mutex mu;
  std::vector<std::vector<std::size_t>> slots;
  std::vector<bool> sealed;
  std::vector<std::size_t> written;  // batch starts, in write order
  std::vector<std::size_t> hinted;
  std::vector<std::string> faults;
  bool gathered = false;
  bool combined = false;
  bool failed = false;
  std::atomic<int> writers{0};

  void fault(const std::string& what) { faults.push_back(what); }

  PageWriteSteps steps() {
    slots.assign(plan.ring_batches, std::vector<std::size_t>(plan.batch_pages, kNone));
    sealed.assign(plan.pages, false);
    PageWriteSteps s;
    s.seal = [this](std::size_t first, std::size_t end, std::size_t slot) -> std::expected<void, StorageError> {
      std::lock_guard lock(mu);
      for (std::size_t k = first; k < end; ++k) {
        if (k >= plan.branches_from && !combined) fault("branch sealed before combine");
        if (k == fail_seal) {
          failed = true;
          if (throw_at_seal) throw std::bad_alloc();
          return std::unexpected(StorageError(StorageError::PageOutOfBounds{static_cast<io::PageId>(k)}));
        }
        const std::size_t base = k < plan.branches_from ? 0 : plan.branches_from;
        slots[slot][(k - base) % plan.batch_pages] = k;
        sealed[k] = true;
      }
      return {};
    };
    s.write = [this](std::size_t first, std::size_t end, std::size_t slot) -> std::expected<void, StorageError> {
      if (writers.fetch_add(1) != 0) fault("two writes at once");
      std::lock_guard lock(mu);
      writers.fetch_sub(1);
      const std::size_t base = first < plan.branches_from ? 0 : plan.branches_from;
      for (std::size_t k = first; k < end; ++k) {
        if (slots[slot][(k - base) % plan.batch_pages] != k) fault("slot overwritten before its write");
      }
      if (first == fail_write) {
        failed = true;
        return std::unexpected(StorageError(StorageError::PageOutOfBounds{static_cast<io::PageId>(1000 + first)}));
      }
      written.push_back(first);
      return {};
    };
    s.hint = [this](std::size_t first, std::size_t end) {
      std::lock_guard lock(mu);
      if (hinted.size() >= written.size() || written[hinted.size()] != first) fault("hint out of order or unwritten");
      if (end == plan.pages) fault("last batch hinted");
      hinted.push_back(first);
    };
    if (plan.hashed) {
      s.gather = [this]() -> std::expected<void, StorageError> {
        std::lock_guard lock(mu);
        gathered = true;
        if (fail_gather) {
          failed = true;
          return std::unexpected(StorageError(StorageError::PageOutOfBounds{2000}));
        }
        return {};
      };
      s.combine = [this]() -> std::expected<void, StorageError> {
        std::lock_guard lock(mu);
        if (!gathered) fault("combine before gather");
        for (std::size_t k = 0; k < plan.pages; ++k) {
          if ((k < plan.branches_from) != sealed[k]) fault("combine with a page sealed too early or not yet");
        }
        combined = true;
        if (fail_combine) {
          failed = true;
          return std::unexpected(StorageError(StorageError::PageOutOfBounds{3000}));
        }
        return {};
      };
    }
    return s;
  }
};

std::vector<std::size_t> batch_starts(const PageWritePlan& p) {
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < p.branches_from; k += p.batch_pages) starts.push_back(k);
  for (std::size_t k = p.branches_from; k < p.pages; k += p.batch_pages) starts.push_back(k);
  return starts;
}

TEST(PageWrites, EveryBatchIsWrittenInOrderWithTheRingAndHashesRespected) {
  struct Case {
    std::size_t pages, branches_from;
    bool hashed;
    std::size_t batch, chunk, ring;
  };
  const Case cases[] = {
      {1, 1, false, 64, 8, 1},     {200, 200, false, 64, 8, 8}, {1150, 1020, true, 64, 8, 8},
      {130, 130, true, 16, 3, 2},  {100, 0, true, 10, 4, 3},    {7, 3, true, 2, 1, 1},
      {0, 0, true, 64, 8, 1},      {513, 500, true, 64, 8, 8},
  };
  platform::WorkerPool one(1);
  platform::WorkerPool four(4);
  for (const Case& c : cases) {
    for (auto [pool, tasks] : {std::pair{&one, 1u}, std::pair{&one, 3u}, std::pair{&four, 2u}, std::pair{&four, 6u}}) {
      for (int repeat = 0; repeat < 20; ++repeat) {
        Model m;
        m.plan = {c.pages, c.branches_from, c.hashed, c.batch, c.chunk, c.ring};
        const PageWriteSteps steps = m.steps();
        const auto r = run_page_writes(*pool, tasks, m.plan, steps);
        SCOPED_TRACE(std::to_string(c.pages) + " pages, " + std::to_string(tasks) + " tasks");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(m.faults, std::vector<std::string>{});
        std::vector<std::size_t> starts = batch_starts(m.plan);
        EXPECT_EQ(m.written, starts);
        if (!starts.empty()) starts.pop_back();
        EXPECT_EQ(m.hinted, starts);
        EXPECT_EQ(m.combined, c.hashed);
      }
    }
  }
}

TEST(PageWrites, TheFirstFailureEndsTheWritesAndIsReturned) {
  struct Case {
    const char* name;
    std::size_t fail_seal, fail_write;
    bool fail_gather, fail_combine;
    io::PageId reported;
  };
  const Case cases[] = {
      {"seal of a leaf", 300, kNone, false, false, 300},
      {"seal of a branch", 1100, kNone, false, false, 1100},
      {"write of a middle batch", kNone, 256, false, false, 1256},
      {"write of the branches", kNone, 1020, false, false, 2020},
      {"gather", kNone, kNone, true, false, 2000},
      {"combine", kNone, kNone, false, true, 3000},
  };
  platform::WorkerPool four(4);
  for (const Case& c : cases) {
    for (unsigned tasks : {1u, 6u}) {
      Model m;
      m.plan = {1150, 1020, true, 64, 8, 8};
      m.fail_seal = c.fail_seal;
      m.fail_write = c.fail_write;
      m.fail_gather = c.fail_gather;
      m.fail_combine = c.fail_combine;
      const PageWriteSteps steps = m.steps();
      const auto r = run_page_writes(four, tasks, m.plan, steps);
      SCOPED_TRACE(c.name);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), StorageError(StorageError::PageOutOfBounds{c.reported}).message());
      EXPECT_EQ(m.faults, std::vector<std::string>{});
      const std::size_t failing_batch = c.fail_seal != kNone ? c.fail_seal - c.fail_seal % 64 : c.fail_write;
      for (std::size_t start : m.written) EXPECT_NE(start, failing_batch);
      if (c.fail_gather || c.fail_combine) {
        for (std::size_t start : m.written) EXPECT_LT(start, 1020u);
      }
    }
  }
}

// A step that throws (memory run out while hashing or sealing) stops the
// schedule as a failed step does: no task waits for it, no later batch is
// written, and the exception comes back to the caller once every task has
// ended.
TEST(PageWrites, AStepThatThrowsEndsTheWritesAndIsThrownAgain) {
  platform::WorkerPool four(4);
  for (unsigned tasks : {1u, 6u}) {
    Model m;
    m.plan = {1150, 1020, true, 64, 8, 8};
    m.fail_seal = 300;
    m.throw_at_seal = true;
    const PageWriteSteps steps = m.steps();
    EXPECT_THROW((void)run_page_writes(four, tasks, m.plan, steps), std::bad_alloc) << tasks << " tasks";
    EXPECT_EQ(m.faults, std::vector<std::string>{});
    for (std::size_t start : m.written) EXPECT_LT(start, 256u);
    EXPECT_FALSE(m.combined);
  }
}

}  // namespace
}  // namespace roz::txn
