#include "sql/executor/ann/ann_build_worker.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "buffer/cancel_token.h"
#include "core/close_hooks.h"
#include "sql/executor/ann/ann_bookkeeping.h"
#include "sql/executor/ann/ann_build.h"
#include "sql/executor/ann/ann_cache.h"
#include "sql/executor/ann/ann_segment_store.h"
#include "sql/types/ascii_text.h"
#include "txn/manager.h"

namespace roz::sql {
namespace {

constexpr std::string_view kWorkerKey = "kestrix-sql:internal:ann-build-worker:v1";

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
    if (auto it = q.jobs.find(job.key); it != q.jobs.end()) {
      it->second = std::move(job);
    } else {
      q.order.push_back(job.key);
      std::string key = job.key;
      q.jobs.emplace(std::move(key), std::move(job));
    }
    if (!q.thread.joinable()) {
      q.thread = std::thread([this] { run(); });
    } else {
      q.wake.notify_one();
    }
  }

  void wait_idle(std::string_view prefix) {
    if (forked()) return;
    Queue& q = *queue_;
    std::unique_lock lock(q.mutex);
    q.idle.wait(lock, [&] {
      if (q.stopping) return true;
      if (q.busy && std::string_view(q.running).starts_with(prefix)) return false;
      auto it = q.jobs.lower_bound(prefix);
      return it == q.jobs.end() || !std::string_view(it->first).starts_with(prefix);
    });
  }

  void stop() {
    if (forked()) {
      // The thread stayed behind in the parent, and the lock may be in any
      // state: leave both.
      if (Queue* q = queue_.release(); q != nullptr && q->thread.joinable()) q->thread.detach();
      return;
    }
    Queue& q = *queue_;
    std::thread thread;
    {
      std::lock_guard lock(q.mutex);
      q.stopping = true;
      q.order.clear();
      q.jobs.clear();
      thread = std::move(q.thread);
    }
    stop_->cancel();
    q.wake.notify_all();
    q.idle.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::string> order;  // keys, in the order first asked for
    std::map<std::string, Job, std::less<>> jobs;
    std::string running;  // the key of the running job, while busy
    bool busy = false;
    bool stopping = false;
    std::thread thread;
  };

  bool forked() const { return ::getpid() != owner_; }

  void run() {
    mark_ann_build_worker_thread();
    (void)pthread_setname_np(pthread_self(), "roz-ann-build");
    // Queries come first; the worker and its pool still get a share.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kAnnBuildNice);
    Queue& q = *queue_;
    std::unique_lock lock(q.mutex);
    while (true) {
      q.wake.wait(lock, [&] { return q.stopping || !q.order.empty(); });
      if (q.stopping) return;
      q.running = std::move(q.order.front());
      q.order.pop_front();
      auto it = q.jobs.find(q.running);
      Job job = std::move(it->second);
      q.jobs.erase(it);
      q.busy = true;
      lock.unlock();
      run_job(job);
      lock.lock();
      q.busy = false;
      q.idle.notify_all();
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
      if (auto failed = failed_at_.find(r.key); failed != failed_at_.end() && failed->second == generation) return;
      auto read = load_or_gather_ann_index(txn, r.table, r.target);
      if (!read) {
        failed_at_[r.key] = generation;
        return;
      }
      inputs = std::move(*read);
    }
    manager.reset();
    std::shared_ptr<const AnnSearchIndex> index = std::move(inputs.loaded);
    if (!index && inputs.rows) {
      auto built = build_ann_index_from_rows(std::move(*inputs.rows), r.table, r.target, &stop_->flag());
      if (!built) {
        if (!stop_->is_set()) failed_at_[r.key] = generation;
        return;
      }
      index = std::move(*built);
    }
    if (!index || stop_->is_set()) return;
    failed_at_.erase(r.key);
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
  // Worker thread only: the snapshot generation at which a key's job failed.
  std::map<std::string, std::uint64_t, std::less<>> failed_at_;
};

std::shared_ptr<AnnBuildWorker> worker_of(core::SharedStateRegistry& registry) {
  bool made = false;
  auto worker = registry.get_or_create<AnnBuildWorker>(kWorkerKey, [&] {
    made = true;
    return std::make_shared<AnnBuildWorker>(&registry);
  });
  // Outside the registry's lock, which the hooks take too.
  if (made) {
    core::on_database_close(registry, [weak = std::weak_ptr<AnnBuildWorker>(worker)] {
      if (auto w = weak.lock()) w->stop();
    });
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

void wait_for_ann_builds(core::SharedStateRegistry& registry, std::string_view key_prefix) {
  if (auto worker = registry.find<AnnBuildWorker>(kWorkerKey)) worker->wait_idle(key_prefix);
}

}  // namespace roz::sql
