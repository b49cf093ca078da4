// WorkerPool: a fixed set of threads that run batches of indexed tasks.
//
// A batch is `count` independent tasks numbered 0 to count - 1. The calling
// thread takes part in its own batch and returns only when every task has
// finished, so a task may itself start a batch on the same pool without
// deadlock. Results are gathered by task number, never by completion order:
// work that writes only its own slot gives the same result with one thread
// as with many. A pool of concurrency 1 runs everything on the caller, and
// so does a pool in a child process forked after it started: its threads
// stayed behind in the parent, and its locks may be in any state.
//
// The pool starts what threads the system gives it and runs on those (at
// the least on the caller alone): a thread that cannot start is no error,
// and the constructor never throws with threads running. A task that
// throws (an exhausted heap, any exception) ends its batch: the tasks not
// yet begun are skipped, and once the tasks begun have finished the
// caller's `for_each` throws the failure of the lowest-numbered task that
// failed. Nothing escapes a worker thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace roz::platform {

class WorkerPool {
 public:
  // `concurrency` counts the caller: up to concurrency - 1 threads are
  // started, each at the scheduling niceness `nice` (0: the process's own).
  explicit WorkerPool(unsigned concurrency, int nice = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool, sized to the processor count.
  static WorkerPool& shared();
  // The processor count (at least 1).
  static unsigned processor_count();

  unsigned concurrency() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Runs task(i) for every i in [0, count) and waits for all of them;
  // throws a task's failure (see above).
  void for_each(std::uint64_t count, const std::function<void(std::uint64_t)>& task);

  // Runs task(begin, end) over consecutive ranges of at most `grain` items.
  void for_each_range(std::uint64_t count, std::uint64_t grain,
                      const std::function<void(std::uint64_t, std::uint64_t)>& task);

  // Collects task(i) for every i, in index order.
  template <typename R, typename F>
  std::vector<R> map(std::uint64_t count, F&& task) {
    std::vector<R> results(count);
    for_each(count, [&](std::uint64_t i) { results[i] = task(i); });
    return results;
  }

 private:
  struct Batch;

  void worker_loop();
  void run_claims(Batch& batch);
  void retire(const std::shared_ptr<Batch>& batch);

  // The process the threads run in.
  pid_t owner_;
  std::vector<std::thread> threads_;
  // On the heap, so that a forked child can leave it behind: a condition
  // variable that the parent's threads waited on cannot be destroyed there.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Batch>> batches;
    bool stopping = false;
  };
  std::unique_ptr<Queue> queue_ = std::make_unique<Queue>();
};

}  // namespace roz::platform
