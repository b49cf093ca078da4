// The ordering step of the system tables: a stable sort that a tripped
// cancel flag can stop, giving the same order with or without a flag.
//
// Without a flag it is a plain stable sort. With one it sorts a permutation
// so that it can stop between steps: runs of 1024 indexes are sorted (the
// flag read after each run), then merged bottom-up in passes of doubling
// width between two buffers (the flag read every 256 comparisons and after
// each pass), and finally the entries are moved into place (the flag read at
// every 256th position). Equal keys keep their collected order. A flag found
// set at any point drops the work and returns the cancellation error; the
// entries are then left as they were.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

namespace sort_detail {

inline constexpr std::size_t kInsertionLimit = 20;
inline constexpr std::size_t kRun = 1024;

template <class It, class Less>
void stable_sort_range(It first, It last, const Less& less) {
  if (static_cast<std::size_t>(last - first) > kInsertionLimit) {
    std::stable_sort(first, last, less);
    return;
  }
  for (It i = first; i != last; ++i) {
    for (It j = i; j != first && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
  }
}

inline bool tripped(const json::CancelFlag* cancel) { return cancel->load(std::memory_order_relaxed); }

}  // namespace sort_detail

template <class T, class Less>
std::expected<void, SqlError> sort_with_cancel(std::vector<T>& entries, const Less& less,
                                               const json::CancelFlag* cancel) {
  using namespace sort_detail;
  if (cancel == nullptr) {
    stable_sort_range(entries.begin(), entries.end(), less);
    return {};
  }
  auto interrupted = [] { return std::unexpected(SqlError::interrupted()); };
  if (tripped(cancel)) return interrupted();
  const std::size_t n = entries.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  auto index_less = [&](std::size_t a, std::size_t b) { return less(entries[a], entries[b]); };
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t end = std::min(n, start + kRun);
    stable_sort_range(order.begin() + static_cast<std::ptrdiff_t>(start), order.begin() + static_cast<std::ptrdiff_t>(end),
                      index_less);
    if (tripped(cancel)) return interrupted();
  }
  if (n > kRun) {
    std::vector<std::size_t> other(n);
    std::uint64_t comparisons = 0;
    for (std::size_t width = kRun; width < n; width *= 2) {
      for (std::size_t left = 0; left < n; left += 2 * width) {
        const std::size_t mid = std::min(n, left + width);
        const std::size_t right = std::min(n, left + 2 * width);
        std::size_t i = left;
        std::size_t j = mid;
        std::size_t out = left;
        while (i < mid && j < right) {
          // Equal keys take the left run first, which keeps the merge stable.
          if (index_less(order[j], order[i])) {
            other[out++] = order[j++];
          } else {
            other[out++] = order[i++];
          }
          if ((++comparisons & 0xFF) == 0 && tripped(cancel)) return interrupted();
        }
        while (i < mid) other[out++] = order[i++];
        while (j < right) other[out++] = order[j++];
      }
      order.swap(other);
      if (tripped(cancel)) return interrupted();
    }
  }
  std::vector<std::optional<T>> slots;
  slots.reserve(n);
  for (T& e : entries) slots.emplace_back(std::move(e));
  std::vector<T> sorted;
  sorted.reserve(n);
  for (std::size_t position = 0; position < n; ++position) {
    if (position % 256 == 0 && tripped(cancel)) {
      // Put every entry back where it was.
      for (std::size_t k = 0; k < position; ++k) slots[order[k]] = std::move(sorted[k]);
      for (std::size_t k = 0; k < n; ++k) entries[k] = std::move(*slots[k]);
      return interrupted();
    }
    sorted.push_back(std::move(*slots[order[position]]));
  }
  entries = std::move(sorted);
  return {};
}

}  // namespace roz::sql
