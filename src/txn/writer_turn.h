// WriterTurn: one thread's hold on a database's single-writer flag across
// a whole operation, for writers that wait their turn instead of failing
// when another thread (a write transaction, a backup, a compaction, an
// integrity check) holds the flag. The write transactions the thread
// begins while it holds the turn are built on it one at a time, and
// ending one hands the flag back to the turn; the flag is released when
// the turn (the outermost: turns nest on one thread) goes, or, when a
// transaction begun on it is still open then, when that transaction ends.
//
// Waiting threads are served in arrival order and poll their cancel token
// while they wait (a release wakes them at once); one given a patience (a
// connection's busy timeout) gives up with WriterBusy once it has waited
// that long, and with a patience of 0 at once. A thread that itself
// holds the flag outside a turn gets WriteTransactionActive at once, since
// its wait would never end; writers that do not take turns (begin_write
// outside one) keep failing at once while the flag is held.
//
// A turn is taken before any lock of the operation and held to its end,
// so code that holds another lock never waits for a turn: it may only try
// for the flag, and fail.
//
// The wait gate: a process-wide test, installed by the host, of whether the
// calling thread may block (the Python module refuses a thread holding the
// interpreter lock, which the writer it would wait for may need). A thread
// that may not block gets WriteTransactionActive at once, as before turns.
//
// The turn bookkeeping of a manager (the claiming thread, the depth of the
// turn, whether a transaction is open on it, the queue of waiters) lives
// beside the manager, keyed by its id, and goes with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "buffer/cancel_token.h"
#include "io/storage_error.h"
#include "txn/manager.h"

namespace roz::txn {

using WriterWaitGate = bool (*)();
void set_writer_wait_gate(WriterWaitGate gate);
bool writer_wait_allowed();

// A process-wide number per thread, never reused (a thread's address may be).
std::uint64_t current_thread_token();

struct WriterTurns {
  // The claiming thread's token while the flag is held, else 0. The other
  // fields are used by that thread only.
  std::atomic<std::uint64_t> owner{0};
  std::atomic<std::uint32_t> depth{0};
  std::atomic<bool> txn_open{false};
  // Threads waiting, in arrival order (their tickets); only the first may
  // take the flag.
  std::atomic<std::uint32_t> waiters{0};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint64_t> queue;
  std::uint64_t next_ticket = 0;

  bool held_by_this_thread() const { return owner.load(std::memory_order_acquire) == current_thread_token(); }
  bool held_in_turn_by_this_thread() const {
    return held_by_this_thread() && depth.load(std::memory_order_relaxed) > 0;
  }
  // After the flag was released.
  void wake_waiters();
};

// The bookkeeping of the manager with this id, made on first use; dropped
// by the manager's destructor.
WriterTurns& writer_turns(std::uint64_t manager_id);
void drop_writer_turns(std::uint64_t manager_id);

// How long a writer waits for another thread's writer, in seconds; none:
// until it gets its turn or is cancelled.
using WriterPatience = std::optional<std::chrono::duration<double>>;

// Waits for the flag (see above); Interrupted when `cancel` is set first,
// WriterBusy when `patience` runs out first.
std::expected<void, io::StorageError> enter_writer_turn(TxnManager& manager, const buffer::CancelToken* cancel,
                                                        WriterPatience patience = std::nullopt);
void leave_writer_turn(TxnManager& manager);
// Waits for the flag the same way, for a hold outside a turn (WriterClaim):
// WriteTransactionActive at once when this thread holds the flag already,
// in a turn or not. Released with TxnManager::release_writer.
std::expected<void, io::StorageError> enter_writer_claim(TxnManager& manager, const buffer::CancelToken* cancel,
                                                         WriterPatience patience);
// Threads waiting for a turn (a test and diagnostic view).
std::uint32_t writer_turn_waiters(TxnManager& manager);

class WriterTurn {
 public:
  static std::expected<WriterTurn, io::StorageError> take(TxnManager& manager, const buffer::CancelToken* cancel,
                                                          WriterPatience patience = std::nullopt) {
    if (auto entered = enter_writer_turn(manager, cancel, patience); !entered) {
      return std::unexpected(std::move(entered.error()));
    }
    return WriterTurn(manager);
  }
  WriterTurn(WriterTurn&& other) noexcept : manager_(other.manager_) { other.manager_ = nullptr; }
  WriterTurn& operator=(WriterTurn&&) = delete;
  WriterTurn(const WriterTurn&) = delete;
  ~WriterTurn() {
    if (manager_ != nullptr) leave_writer_turn(*manager_);
  }

 private:
  explicit WriterTurn(TxnManager& manager) : manager_(&manager) {}
  TxnManager* manager_;
};

}  // namespace roz::txn
