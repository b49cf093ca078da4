#include "txn/page_writes.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fatal.h"

namespace roz::txn {

namespace {

using Result = std::expected<void, io::StorageError>;

struct Chunk {
  std::size_t batch;
  std::size_t first;
  std::size_t end;
};

enum class Stage : std::uint8_t { Waiting, Running, Done };

class Schedule {
 public:
  Schedule(const PageWritePlan& plan, const PageWriteSteps& steps) : plan_(plan), steps_(steps) {
    platform::check(plan.batch_pages > 0 && plan.chunk_pages > 0 && plan.ring_batches > 0 &&
                        plan.branches_from <= plan.pages,
                    "run_page_writes: a plan with batches, chunks and a ring");
    const auto cut = [&](std::size_t from, std::size_t to) {
      for (std::size_t b = from; b < to; b += plan.batch_pages) starts_.push_back(b);
    };
    cut(0, plan.branches_from);
    cut(plan.branches_from, plan.pages);
    starts_.push_back(plan.pages);
    for (std::size_t b = 0; b + 1 < starts_.size(); ++b) {
      for (std::size_t k = starts_[b]; k < starts_[b + 1]; k += plan.chunk_pages) {
        chunks_.push_back({b, k, std::min(starts_[b + 1], k + plan.chunk_pages)});
      }
    }
    sealed_.assign(batches(), 0);
    gather_ = plan.hashed && steps.gather ? Stage::Waiting : Stage::Done;
    combine_ = plan.hashed ? Stage::Waiting : Stage::Done;
  }

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (error_ || finished()) {
        progress_.notify_all();
        return;
      }
      if (!writing_ && written_ < batches() && batch_sealed(written_)) {
        writing_ = true;
        const std::size_t b = written_;
        perform(lock, true, [&] { return steps_.write(starts_[b], starts_[b + 1], b % plan_.ring_batches); });
        writing_ = false;
        if (!error_) ++written_;
      } else if (!hinting_ && hinted_ + 1 < batches() && hinted_ < written_) {
        hinting_ = true;
        const std::size_t b = hinted_;
        perform(lock, false, [&]() -> Result {
          if (steps_.hint) steps_.hint(starts_[b], starts_[b + 1]);
          return {};
        });
        hinting_ = false;
        ++hinted_;
      } else if (gather_ == Stage::Waiting) {
        gather_ = Stage::Running;
        perform(lock, false, steps_.gather);
        gather_ = Stage::Done;
      } else if (combine_ == Stage::Waiting && gather_ == Stage::Done && leaves_sealed_ == plan_.branches_from) {
        combine_ = Stage::Running;
        perform(lock, false, steps_.combine);
        combine_ = Stage::Done;
      } else if (chunk_ready()) {
        const Chunk c = chunks_[next_chunk_++];
        perform(lock, false, [&] { return steps_.seal(c.first, c.end, c.batch % plan_.ring_batches); });
        sealed_[c.batch] += c.end - c.first;
        if (c.first < plan_.branches_from) leaves_sealed_ += c.end - c.first;
      } else {
        platform::check(in_progress_ > 0, "run_page_writes: a step is ready or in progress");
        progress_.wait(lock);
      }
    }
  }

  // The first failure; a step that threw throws again here.
  Result result() const {
    if (thrown_) std::rethrow_exception(thrown_);
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  std::size_t batches() const { return starts_.size() - 1; }
  bool batch_sealed(std::size_t b) const { return sealed_[b] == starts_[b + 1] - starts_[b]; }
  bool finished() const {
    return written_ == batches() && hinted_ + 1 >= batches() && combine_ == Stage::Done;
  }
  bool chunk_ready() const {
    if (next_chunk_ == chunks_.size()) return false;
    const Chunk& c = chunks_[next_chunk_];
    // The slot is free once the batch that used it before is written.
    if (c.batch >= written_ + plan_.ring_batches) return false;
    return c.first < plan_.branches_from || combine_ == Stage::Done;
  }

  // Runs a step outside the lock and records its failure. A step that
  // throws (memory run out) stops the schedule as a failed one does, so
  // that no task waits for it; its exception is kept for the caller.
  template <typename F>
  void perform(std::unique_lock<std::mutex>& lock, bool is_write, F&& step) {
    ++in_progress_;
    lock.unlock();
    Result r;
    std::exception_ptr thrown;
    try {
      r = step();
    } catch (...) {
      thrown = std::current_exception();
      r = std::unexpected(io::StorageError(io::StorageError::TransactionFailed{}));
    }
    lock.lock();
    --in_progress_;
    if (thrown && !thrown_) thrown_ = thrown;
    if (!r && (!error_ || (is_write && !error_is_write_))) {
      error_ = r.error();
      error_is_write_ = is_write;
    }
    // The task that finished a step goes on with whatever is ready; one
    // waiting task is woken to share it, and all of them at the end (run).
    progress_.notify_one();
  }

  const PageWritePlan& plan_;
  const PageWriteSteps& steps_;
  std::vector<std::size_t> starts_;
  std::vector<Chunk> chunks_;
  std::vector<std::size_t> sealed_;

  std::mutex mu_;
  std::condition_variable progress_;
  std::size_t next_chunk_ = 0;
  std::size_t written_ = 0;
  std::size_t hinted_ = 0;
  std::size_t leaves_sealed_ = 0;
  std::size_t in_progress_ = 0;
  bool writing_ = false;
  bool hinting_ = false;
  Stage gather_ = Stage::Done;
  Stage combine_ = Stage::Done;
  std::optional<io::StorageError> error_;
  bool error_is_write_ = false;
  std::exception_ptr thrown_;
};

}  // namespace

std::expected<void, io::StorageError> run_page_writes(platform::WorkerPool& pool, unsigned tasks,
                                                      const PageWritePlan& plan, const PageWriteSteps& steps) {
  Schedule schedule(plan, steps);
  // More tasks than there are chunks to seal beside the writes only wait.
  const std::uint64_t useful = 1 + plan.pages / (2 * plan.chunk_pages);
  pool.for_each(std::clamp<std::uint64_t>(useful, 1, std::max(1u, tasks)), [&](std::uint64_t) { schedule.run(); });
  return schedule.result();
}

}  // namespace roz::txn
