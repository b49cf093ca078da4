#include "platform/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "platform/fault_injection.h"
#include "platform/thread_start.h"

namespace roz::platform {

struct WorkerPool::Batch {
  const std::function<void(std::uint64_t)>* task = nullptr;
  std::uint64_t count = 0;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
  // Set by the first failure: the tasks not yet begun are skipped.
  std::atomic<bool> failed{false};
  // Under `mutex`: the failure of the lowest-numbered task that failed.
  std::exception_ptr failure;
  std::uint64_t failed_task = 0;

  void run(std::uint64_t i) noexcept {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      fault_point(kPoolTaskFaultSite);
      (*task)(i);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!failure || i < failed_task) {
        failure = std::current_exception();
        failed_task = i;
      }
      failed.store(true, std::memory_order_relaxed);
    }
  }
};

WorkerPool::WorkerPool(unsigned concurrency, int nice) : owner_(::getpid()) {
  const unsigned extra = concurrency > 1 ? concurrency - 1 : 0;
  // Nothing here throws past a started thread: the pool runs on the
  // threads it has.
  try {
    threads_.reserve(extra);
    for (unsigned i = 0; i < extra; ++i) {
      auto started = start_thread([this, nice] {
        // Linux keeps a niceness per thread; raising it needs no privilege.
        if (nice != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
        worker_loop();
      });
      if (!started) break;
      threads_.push_back(std::move(*started));
    }
  } catch (const std::bad_alloc&) {
  }
}

WorkerPool::~WorkerPool() {
  if (::getpid() != owner_) {
    // A forked child: the threads are not here to join.
    for (auto& t : threads_) t.detach();
    (void)queue_.release();
    return;
  }
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned WorkerPool::processor_count() { return std::max(1u, std::thread::hardware_concurrency()); }

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool(processor_count());
  return pool;
}

void WorkerPool::run_claims(Batch& batch) {
  for (;;) {
    const std::uint64_t i = batch.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= batch.count) return;
    batch.run(i);
    if (batch.done.fetch_add(1, std::memory_order_acq_rel) + 1 == batch.count) {
      std::lock_guard lock(batch.mutex);
      batch.finished.notify_all();
    }
  }
}

void WorkerPool::retire(const std::shared_ptr<Batch>& batch) {
  std::lock_guard lock(queue_->mutex);
  auto it = std::find(queue_->batches.begin(), queue_->batches.end(), batch);
  if (it != queue_->batches.end()) queue_->batches.erase(it);
}

void WorkerPool::worker_loop() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(queue_->mutex);
      queue_->wake.wait(lock, [&] { return queue_->stopping || !queue_->batches.empty(); });
      if (queue_->stopping) return;
      batch = queue_->batches.front();
    }
    run_claims(*batch);
    // Every task of the batch has been claimed: stop offering it.
    retire(batch);
  }
}

void WorkerPool::for_each(std::uint64_t count, const std::function<void(std::uint64_t)>& task) {
  if (count == 0) return;
  if (threads_.empty() || count == 1 || ::getpid() != owner_) {
    for (std::uint64_t i = 0; i < count; ++i) {
      fault_point(kPoolTaskFaultSite);
      task(i);
    }
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->task = &task;
  batch->count = count;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->batches.push_back(batch);
  }
  // Wake only as many threads as there are tasks beyond the caller's.
  if (count - 1 >= threads_.size()) {
    queue_->wake.notify_all();
  } else {
    for (std::uint64_t i = 1; i < count; ++i) queue_->wake.notify_one();
  }
  run_claims(*batch);
  retire(batch);
  std::unique_lock lock(batch->mutex);
  batch->finished.wait(lock, [&] { return batch->done.load(std::memory_order_acquire) == count; });
  if (batch->failure) std::rethrow_exception(batch->failure);
}

void WorkerPool::for_each_range(std::uint64_t count, std::uint64_t grain,
                                const std::function<void(std::uint64_t, std::uint64_t)>& task) {
  if (grain == 0) grain = 1;
  const std::uint64_t chunks = count / grain + (count % grain != 0);
  for_each(chunks, [&](std::uint64_t c) {
    const std::uint64_t begin = c * grain;
    task(begin, std::min(count, begin + grain));
  });
}

}  // namespace roz::platform
