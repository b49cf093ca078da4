#include "txn/writer_turn.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_map>

namespace roz::txn {
namespace {

using io::StorageError;

// How long a waiting writer goes between looks at its cancel token.
constexpr std::chrono::milliseconds kCancelPoll{10};

using Clock = std::chrono::steady_clock;

// When a waiter with this patience gives up: never without one, nor for
// one longer than the clock can count; at once for one that is not a
// positive number.
Clock::time_point give_up_at(const WriterPatience& patience) {
  const Clock::time_point now = Clock::now();
  if (!patience) return Clock::time_point::max();
  if (!(patience->count() > 0)) return now;
  if (*patience >= std::chrono::duration<double>(Clock::time_point::max() - now)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(*patience);
}

std::atomic<WriterWaitGate> g_gate{nullptr};

std::mutex g_registry_mu;
std::unordered_map<std::uint64_t, std::unique_ptr<WriterTurns>>& registry() {
  static auto* turns = new std::unordered_map<std::uint64_t, std::unique_ptr<WriterTurns>>();
  return *turns;
}

}  // namespace

void set_writer_wait_gate(WriterWaitGate gate) { g_gate.store(gate, std::memory_order_release); }

bool writer_wait_allowed() {
  const WriterWaitGate gate = g_gate.load(std::memory_order_acquire);
  return gate == nullptr || gate();
}

std::uint64_t current_thread_token() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

void WriterTurns::wake_waiters() {
  // Under the mutex, so a waiter between its failed claim and its wait
  // cannot miss the wake-up.
  if (waiters.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard lock(mu); }
  cv.notify_all();
}

WriterTurns& writer_turns(std::uint64_t manager_id) {
  // Manager ids are never reused, so the thread's last answer stays right
  // for as long as its manager lives.
  thread_local std::uint64_t cached_id = 0;
  thread_local WriterTurns* cached = nullptr;
  if (cached_id == manager_id && cached != nullptr) return *cached;
  std::lock_guard lock(g_registry_mu);
  std::unique_ptr<WriterTurns>& entry = registry()[manager_id];
  if (!entry) entry = std::make_unique<WriterTurns>();
  cached_id = manager_id;
  cached = entry.get();
  return *entry;
}

void drop_writer_turns(std::uint64_t manager_id) {
  std::unique_ptr<WriterTurns> dropped;
  std::lock_guard lock(g_registry_mu);
  auto it = registry().find(manager_id);
  if (it == registry().end()) return;
  dropped = std::move(it->second);
  registry().erase(it);
}

namespace {

// Claims the flag for this thread, which does not hold it: at once when no
// one else holds it or waits, else in arrival order (see the header).
std::expected<void, StorageError> claim_in_turn(TxnManager& manager, WriterTurns& turns,
                                                const buffer::CancelToken* cancel, const WriterPatience& patience) {
  if (buffer::is_cancelled(cancel)) return std::unexpected(StorageError::Interrupted{});
  // Threads already waiting go first.
  if (turns.waiters.load(std::memory_order_seq_cst) == 0 && manager.try_claim_writer()) return {};
  if (!writer_wait_allowed()) {
    if (manager.try_claim_writer()) return {};
    return std::unexpected(StorageError::WriteTransactionActive{});
  }
  const auto deadline = give_up_at(patience);
  std::unique_lock lock(turns.mu);
  const std::uint64_t ticket = turns.next_ticket++;
  turns.queue.push_back(ticket);
  turns.waiters.fetch_add(1, std::memory_order_seq_cst);
  const auto leave_queue = [&] {
    turns.queue.erase(std::find(turns.queue.begin(), turns.queue.end(), ticket));
    turns.waiters.fetch_sub(1, std::memory_order_seq_cst);
    // The next in line may be free to claim now.
    turns.cv.notify_all();
  };
  while (true) {
    if (turns.queue.front() == ticket && manager.try_claim_writer()) {
      leave_queue();
      return {};
    }
    if (buffer::is_cancelled(cancel)) {
      leave_queue();
      return std::unexpected(StorageError::Interrupted{});
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      leave_queue();
      return std::unexpected(StorageError::WriterBusy{patience->count()});
    }
    turns.cv.wait_until(lock, deadline - now < kCancelPoll ? deadline : now + kCancelPoll);
  }
}

}  // namespace

std::expected<void, StorageError> enter_writer_turn(TxnManager& manager, const buffer::CancelToken* cancel,
                                                    WriterPatience patience) {
  WriterTurns& turns = writer_turns(manager.id());
  if (turns.held_by_this_thread()) {
    if (turns.depth.load(std::memory_order_relaxed) == 0) return std::unexpected(StorageError::WriteTransactionActive{});
    turns.depth.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (auto claimed = claim_in_turn(manager, turns, cancel, patience); !claimed) return claimed;
  turns.txn_open.store(false, std::memory_order_relaxed);
  turns.depth.store(1, std::memory_order_relaxed);
  return {};
}

std::expected<void, StorageError> enter_writer_claim(TxnManager& manager, const buffer::CancelToken* cancel,
                                                     WriterPatience patience) {
  WriterTurns& turns = writer_turns(manager.id());
  if (turns.held_by_this_thread()) return std::unexpected(StorageError::WriteTransactionActive{});
  if (auto claimed = claim_in_turn(manager, turns, cancel, patience); !claimed) return claimed;
  // Held outside a turn (depth 0), so no transaction is built on it.
  turns.txn_open.store(false, std::memory_order_relaxed);
  return {};
}

void leave_writer_turn(TxnManager& manager) {
  WriterTurns& turns = writer_turns(manager.id());
  if (turns.depth.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  // A transaction still open on the turn releases the flag when it ends.
  if (!turns.txn_open.load(std::memory_order_relaxed)) manager.release_writer();
}

std::uint32_t writer_turn_waiters(TxnManager& manager) {
  return writer_turns(manager.id()).waiters.load(std::memory_order_acquire);
}

}  // namespace roz::txn
