// Read counters: how many leaf entries the reads of one statement visit.
//
// A caller registers a ReadCounterScope for a database on its thread; every
// counted operation for that database on that thread, or in a read
// transaction begun on it, adds the entries it visited (tombstones
// included) to each such scope and to the manager's total. A read
// transaction keeps weak references to the scopes its thread had when it
// began (and to those opened in it later), which is how a scan run on
// worker threads counts for the thread that began the transaction.
//
// The registry is per thread: a list of (scope, manager id) pairs in
// registration order, with no lock. An operation counts locally and touches
// the shared counters once, when it ends, whether it failed or not.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace roz::txn {

class ReadTxn;
class TxnManager;

class ReadCounterScope {
 public:
  std::uint64_t value() const { return count_.load(std::memory_order_relaxed); }
  void add(std::uint64_t n) { count_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

using SharedCounterScope = std::shared_ptr<ReadCounterScope>;

namespace read_counters {

// Holds a registered scope; releasing it unregisters the scope.
class Guard {
 public:
  Guard(SharedCounterScope scope, std::uint64_t manager_id) : scope_(std::move(scope)), manager_id_(manager_id) {}
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  ~Guard();

  const SharedCounterScope& scope() const { return scope_; }
  std::uint64_t value() const { return scope_->value(); }

 private:
  SharedCounterScope scope_;
  std::uint64_t manager_id_;
};

Guard register_scope(const TxnManager& manager);
void unregister(const SharedCounterScope& scope, std::uint64_t manager_id);
// This thread's scopes for the manager, in registration order.
std::vector<SharedCounterScope> thread_scopes(const TxnManager& manager);
Guard open_in_txn(ReadTxn& txn);
// This thread's scopes, then the transaction's others, each once.
std::vector<SharedCounterScope> unique_scopes(const ReadTxn& txn);

}  // namespace read_counters

// The count of one operation in progress.
class ReadCountCharge {
 public:
  ReadCountCharge(std::vector<SharedCounterScope> scopes, TxnManager& manager)
      : scopes_(std::move(scopes)), manager_(manager) {}
  ReadCountCharge(const ReadCountCharge&) = delete;
  ReadCountCharge& operator=(const ReadCountCharge&) = delete;
  ~ReadCountCharge();

  void add(std::uint64_t n = 1) { count_ += n; }

 private:
  std::vector<SharedCounterScope> scopes_;
  TxnManager& manager_;
  std::uint64_t count_ = 0;
};

}  // namespace roz::txn
