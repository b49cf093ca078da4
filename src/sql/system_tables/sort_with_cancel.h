// The ordering step of the system tables: a stable sort that a tripped
// cancel flag can stop, giving the same order with or without a flag.
//
// The entries' order is found by the executors' stable permutation sort
// (runs of 1024 indexes, then bottom-up merges, the flag read between them)
// and the entries are then moved into place, the flag read at every 256th
// position. Equal keys keep their collected order. A flag found set drops
// the work and returns the cancellation error; the entries are then left
// as they were.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "sql/executor/exec_support.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

template <class T, class Less>
std::expected<void, SqlError> sort_with_cancel(std::vector<T>& entries, const Less& less,
                                               const json::CancelFlag* cancel) {
  auto order = cancellable_permutation_sort(
      entries.size(), [&](std::uint64_t a, std::uint64_t b) { return less(entries[a], entries[b]); }, cancel);
  if (!order) return std::unexpected(std::move(order.error()));
  std::vector<std::optional<T>> slots;
  slots.reserve(entries.size());
  for (T& e : entries) slots.emplace_back(std::move(e));
  std::vector<T> sorted;
  sorted.reserve(entries.size());
  for (std::size_t position = 0; position < order->size(); ++position) {
    if (auto ok = check_cancel_at(cancel, position); !ok) {
      for (std::size_t k = 0; k < position; ++k) slots[(*order)[k]] = std::move(sorted[k]);
      for (std::size_t k = 0; k < entries.size(); ++k) entries[k] = std::move(*slots[k]);
      return ok;
    }
    sorted.push_back(std::move(*slots[(*order)[position]]));
  }
  entries = std::move(sorted);
  return {};
}

}  // namespace roz::sql
