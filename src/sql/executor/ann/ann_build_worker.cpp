#include "sql/executor/ann/ann_build_worker.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "buffer/cancel_token.h"
#include "core/close_hooks.h"
#include "platform/thread_start.h"
#include "sql/executor/ann/ann_bookkeeping.h"
#include "sql/executor/ann/ann_build.h"
#include "sql/executor/ann/ann_cache.h"
#include "sql/executor/ann/ann_segment_store.h"
#include "sql/types/ascii_text.h"
#include "txn/manager.h"

namespace roz::sql {
namespace {

constexpr std::string_view kWorkerKey = "kestrix-sql:internal:ann-build-worker:v1";
// Builds that run side by side: a second runner keeps a small index from
// waiting behind a large one's build, and the builds share one pool.
constexpr std::size_t kRunners = 2;

struct Job {
  std::string key;
  std::weak_ptr<txn::TxnManager> manager;
  std::optional<AnnBuildRequest> request;  // none for a task
  BackgroundIndexTask task;
};

class AnnBuildWorker {
 public:
  explicit AnnBuildWorker(core::SharedStateRegistry* registry) : registry_(registry), owner_(::getpid()) {}
  AnnBuildWorker(const AnnBuildWorker&) = delete;
  AnnBuildWorker& operator=(const AnnBuildWorker&) = delete;
  ~AnnBuildWorker() { stop(); }

  void submit(Job job) {
    if (forked()) return;
    Queue& q = *queue_;
    std::lock_guard lock(q.mutex);
    if (q.stopping) return;
    auto it = q.jobs.find(job.key);
    if (it == q.jobs.end()) {
      // The key goes into the order first: a key there without a queued
      // job is passed over, a queued job outside it would never run.
      q.order.push_back(job.key);
      std::string key = job.key;
      q.jobs.emplace(std::move(key), Entry{std::move(job), false});
    } else {
      if (!it->second.queued) q.order.push_back(job.key);
      it->second.queued = std::move(job);
    }
    start_runner(q, false);
  }

  void wait_idle(std::string_view prefix) {
    if (forked()) return;
    Queue& q = *queue_;
    const auto matches = [&](std::string_view key) { return key.starts_with(prefix); };
    std::unique_lock lock(q.mutex);
    if (q.stopping) return;
    // The jobs waited for go first, and are not held behind the runners'
    // builds: when none is free, one more starts for them.
    std::stable_partition(q.order.begin(), q.order.end(), matches);
    const bool queued = std::any_of(q.order.begin(), q.order.end(), matches);
    if (queued && q.idle == 0 && !start_runner(q, true) && q.runners.empty()) {
      // No thread to run them: they are dropped, and asked for again by a
      // later query.
      std::erase_if(q.order, [&](const std::string& key) {
        if (!matches(key)) return false;
        if (auto it = q.jobs.find(key); it != q.jobs.end() && !it->second.running) q.jobs.erase(it);
        return true;
      });
    }
    q.finished.wait(lock, [&] {
      if (q.stopping) return true;
      for (auto it = q.jobs.lower_bound(prefix); it != q.jobs.end() && matches(it->first); ++it) {
        if (it->second.running || it->second.queued) return false;
      }
      return true;
    });
  }

  // The last failure of a job of the key, until one succeeds.
  std::optional<AnnBuildFailure> failure(std::string_view key) {
    if (forked()) return std::nullopt;
    std::lock_guard lock(queue_->mutex);
    auto failed = failed_at_.find(key);
    if (failed == failed_at_.end()) return std::nullopt;
    return failed->second;
  }

  void stop() {
    if (forked()) {
      // The threads stayed behind in the parent, and the lock may be in any
      // state: leave both.
      if (Queue* q = queue_.release(); q != nullptr) {
        for (std::thread& t : q->runners) {
          if (t.joinable()) t.detach();
        }
      }
      return;
    }
    Queue& q = *queue_;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(q.mutex);
      q.stopping = true;
      q.order.clear();
      // A running job's entry stays for its runner to find.
      std::erase_if(q.jobs, [](const auto& entry) { return !entry.second.running; });
      threads = std::move(q.runners);
      q.runners.clear();
    }
    stop_->cancel();
    q.wake.notify_all();
    q.finished.notify_all();
    for (std::thread& thread : threads) {
      if (!thread.joinable()) continue;
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

 private:
  // A key's job running, and the one asked for since (queued).
  struct Entry {
    std::optional<Job> queued;
    bool running = false;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::string> order;  // keys with a queued job, in the order first asked for
    std::map<std::string, Entry, std::less<>> jobs;
    std::vector<std::thread> runners;
    std::size_t idle = 0;  // runners waiting for a job
    bool stopping = false;
  };

  bool forked() const { return ::getpid() != owner_; }

  // Wakes an idle runner, or starts one while fewer than kRunners run (or
  // beyond them for a job a caller waits for); whether a runner is there
  // for the job. A thread that cannot start leaves the job queued.
  bool start_runner(Queue& q, bool waited_for) {
    if (q.idle > 0) {
      q.wake.notify_one();
      return true;
    }
    if (q.runners.size() >= kRunners && !waited_for) return true;
    q.runners.reserve(q.runners.size() + 1);
    auto started = platform::start_thread([this] { run(); });
    if (!started) return false;
    q.runners.push_back(std::move(*started));
    return true;
  }

  // The first queued job whose key is not running; keys without a queued
  // job are dropped from the order on the way.
  std::optional<Job> next_job(Queue& q) {
    for (auto key = q.order.begin(); key != q.order.end();) {
      auto it = q.jobs.find(*key);
      if (it == q.jobs.end() || !it->second.queued) {
        key = q.order.erase(key);
        continue;
      }
      if (it->second.running) {
        ++key;
        continue;
      }
      std::optional<Job> job = std::move(it->second.queued);
      it->second.queued.reset();
      it->second.running = true;
      q.order.erase(key);
      return job;
    }
    return std::nullopt;
  }

  void run() {
    mark_ann_build_worker_thread();
    (void)pthread_setname_np(pthread_self(), "roz-ann-build");
    // Queries come first; the worker and its pool still get a share.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kAnnBuildNice);
    Queue& q = *queue_;
    std::unique_lock lock(q.mutex);
    while (true) {
      std::optional<Job> job;
      ++q.idle;
      q.wake.wait(lock, [&] { return q.stopping || (job = next_job(q)).has_value(); });
      --q.idle;
      if (q.stopping) return;
      lock.unlock();
      try {
        run_job(*job);
      } catch (...) {
        // Memory ran out, or a thread the build needed could not start: the
        // job is dropped, and the next request tries it again.
      }
      lock.lock();
      if (auto it = q.jobs.find(job->key); it != q.jobs.end()) {
        it->second.running = false;
        if (!it->second.queued) q.jobs.erase(it);
      }
      q.finished.notify_all();
      // Another job may wait for this key alone.
      if (!q.order.empty()) q.wake.notify_one();
    }
  }

  // Whether the cache already holds what the request asked for: an entry
  // for its identity that may serve and is not the outgrown one.
  bool satisfied(const AnnBuildRequest& r, const std::string& lowered, const AnnIdentity& identity) {
    auto locked = registry_->lock();
    auto entry = locked.find<const AnnCacheEntry>(r.key);
    return entry && ann_search_index(*entry).identity == identity &&
           ann_cached_index_serves(locked, lowered, entry->build_generation) &&
           (!r.outgrown || entry->build_generation > *r.outgrown);
  }

  void mark_failed(const std::string& key, std::uint64_t generation, const SqlError& error) {
    std::lock_guard lock(queue_->mutex);
    failed_at_[key] = AnnBuildFailure{generation, error.message()};
  }
  bool failed_at(const std::string& key, std::uint64_t generation) {
    std::lock_guard lock(queue_->mutex);
    auto failed = failed_at_.find(key);
    return failed != failed_at_.end() && failed->second.generation == generation;
  }

  void clear_failed(const std::string& key) {
    std::lock_guard lock(queue_->mutex);
    failed_at_.erase(key);
  }

  void run_job(const Job& job) {
    if (!job.request) {
      job.task(stop_);
      return;
    }
    const AnnBuildRequest& r = *job.request;
    const std::string lowered = ascii_lower(r.table.name);
    if (satisfied(r, lowered, ann_identity(r.target, r.table))) return;
    auto manager = job.manager.lock();
    if (!manager) return;
    AnnIndexInputs inputs;
    std::uint64_t generation = 0;
    // Taken before the snapshot, so no append after it folds unjudged.
    const AnnBuildPin pin(*registry_, lowered, manager->generation());
    {
      txn::ReadTxn txn = manager->begin_read();
      txn.set_cancel_token(stop_);
      generation = ann_snapshot_generation(txn);
      // A commit of the table in flight now is no reason to wait: it lands
      // after the snapshot, and publishing judges it (an append is absorbed).
      if (failed_at(r.key, generation)) return;
      auto read = load_or_gather_ann_index(txn, r.table, r.target);
      if (!read) {
        if (!stop_->is_set()) mark_failed(r.key, generation, read.error());
        return;
      }
      inputs = std::move(*read);
    }
    manager.reset();
    std::shared_ptr<const AnnSearchIndex> index = std::move(inputs.loaded);
    if (!index && inputs.rows) {
      auto built = build_ann_index_from_rows(std::move(*inputs.rows), r.table, r.target, &stop_->flag());
      if (!built) {
        if (!stop_->is_set()) mark_failed(r.key, generation, built.error());
        return;
      }
      index = std::move(*built);
    }
    if (!index || stop_->is_set()) return;
    clear_failed(r.key);
    (void)publish_ann_entry(true, registry_, r.key, lowered,
                            make_ann_entry(std::move(index), std::move(inputs.source), generation));
  }

  // The registry holding the worker: the database's close stops the
  // worker before the registry can go.
  core::SharedStateRegistry* registry_;
  pid_t owner_;
  buffer::SharedCancelToken stop_ = std::make_shared<buffer::CancelToken>();
  // On the heap, so that a forked child can leave it behind.
  std::unique_ptr<Queue> queue_ = std::make_unique<Queue>();
  // Under the queue's mutex: the snapshot generation at which a key's job
  // failed, and why.
  std::map<std::string, AnnBuildFailure, std::less<>> failed_at_;
};

std::shared_ptr<AnnBuildWorker> worker_of(core::SharedStateRegistry& registry) {
  bool made = false;
  auto worker = registry.get_or_create<AnnBuildWorker>(kWorkerKey, [&] {
    made = true;
    return std::make_shared<AnnBuildWorker>(&registry);
  });
  // Outside the registry's lock, which the hooks take too. A worker the
  // close could not stop must not stay: it is stopped and leaves the
  // registry, and the builds asked of it wait for the next request.
  if (made) {
    try {
      core::on_database_close(registry, [weak = std::weak_ptr<AnnBuildWorker>(worker)] {
        if (auto w = weak.lock()) w->stop();
      });
    } catch (const std::bad_alloc&) {
      {
        auto locked = registry.lock();
        if (locked.find<AnnBuildWorker>(kWorkerKey) == worker) locked.erase(kWorkerKey);
      }
      worker->stop();
      throw;
    }
  }
  return worker;
}

}  // namespace

void request_ann_build(const txn::ReadTxn& txn, core::SharedStateRegistry* registry, AnnBuildRequest request) {
  if (registry == nullptr || txn.overlay() != nullptr) return;
  std::string key = request.key;
  worker_of(*registry)->submit(Job{std::move(key), txn.manager().weak_from_this(), std::move(request), {}});
}

void request_background_index_task(core::SharedStateRegistry& registry, std::string key, BackgroundIndexTask task) {
  worker_of(registry)->submit(Job{std::move(key), {}, std::nullopt, std::move(task)});
}

std::optional<AnnBuildFailure> ann_build_failure(core::SharedStateRegistry& registry, std::string_view key) {
  if (auto worker = registry.find<AnnBuildWorker>(kWorkerKey)) return worker->failure(key);
  return std::nullopt;
}

void wait_for_ann_builds(core::SharedStateRegistry& registry, std::string_view key_prefix) {
  if (auto worker = registry.find<AnnBuildWorker>(kWorkerKey)) worker->wait_idle(key_prefix);
}

}  // namespace roz::sql
