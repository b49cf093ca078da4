// ReadBudget: a byte budget shared by every read of one bounded operation.
//
// Every value copied out of a page or an overflow chain is charged first:
// a value above the per-value limit, or above what remains, fails with
// ReadBudgetExceeded and is not materialised. A charge is all or nothing
// (one compare-and-swap loop), is never given back, and the remaining
// bytes never drop below zero, however many threads share the budget.
// Keys, pages read for descents and tombstones are never charged.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "io/storage_error.h"

namespace roz::txn {

class ReadBudget {
 public:
  ReadBudget(std::uint64_t total, std::uint64_t per_value_limit) : remaining_(total), per_value_(per_value_limit) {}

  std::expected<void, io::StorageError> charge(std::uint64_t n) {
    std::uint64_t r = remaining_.load(std::memory_order_relaxed);
    if (n > per_value_) return exceeded(n, r);
    while (true) {
      if (r < n) return exceeded(n, r);
      if (remaining_.compare_exchange_weak(r, r - n, std::memory_order_relaxed)) return {};
    }
  }

  std::uint64_t remaining() const { return remaining_.load(std::memory_order_relaxed); }
  std::uint64_t per_value_limit() const { return per_value_; }

 private:
  std::unexpected<io::StorageError> exceeded(std::uint64_t n, std::uint64_t r) const {
    return std::unexpected(io::StorageError(io::StorageError::ReadBudgetExceeded{n, per_value_, r}));
  }

  std::atomic<std::uint64_t> remaining_;
  const std::uint64_t per_value_;
};

using SharedReadBudget = std::shared_ptr<ReadBudget>;

// No budget: no limit.
inline std::expected<void, io::StorageError> charge(const SharedReadBudget& budget, std::uint64_t n) {
  if (!budget) return {};
  return budget->charge(n);
}

}  // namespace roz::txn
