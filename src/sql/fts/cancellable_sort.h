// Sorting long lists with the cancellation flag read along the way.
//
// Without a flag this is one `std::sort` (insertion sort for at most 20
// items). With one, runs of 1024 items are sorted and the flag is read after
// each run; the runs are then merged bottom-up, width 1024, 2048, ..., taking
// the left run's item on ties, with a poll every 256 merge steps and between
// passes. A prefix that matches a very large number of positions therefore
// stays cancellable while it sorts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <vector>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"

namespace roz::sql::fts {

inline constexpr std::size_t kSortRunLength = 1024;

template <class T, class Less>
void insertion_sort(T* first, T* last, Less less) {
  for (T* i = first + (first != last); i < last; ++i) {
    T item = std::move(*i);
    T* j = i;
    for (; j > first && less(item, *(j - 1)); --j) *j = std::move(*(j - 1));
    *j = std::move(item);
  }
}

template <class T, class Less>
void sort_run(T* first, T* last, Less less) {
  if (last - first <= 20) {
    insertion_sort(first, last, less);
  } else {
    std::stable_sort(first, last, less);
  }
}

template <class T, class Less>
std::expected<void, SqlError> cancellable_sort(std::vector<T>& items, Less less, const CancelFlag* cancel) {
  if (cancel == nullptr) {
    if (items.size() <= 20) {
      insertion_sort(items.data(), items.data() + items.size(), less);
    } else {
      std::sort(items.begin(), items.end(), less);
    }
    return {};
  }
  FtsPoll poll(cancel);
  const std::size_t n = items.size();
  for (std::size_t start = 0; start < n; start += kSortRunLength) {
    sort_run(items.data() + start, items.data() + std::min(n, start + kSortRunLength), less);
    ROZ_FTS_CHECK(poll.check());
  }
  std::vector<T> buffer(n);
  for (std::size_t width = kSortRunLength; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid || j < hi) {
        ROZ_FTS_CHECK(poll.step());
        if (j >= hi || (i < mid && !less(items[j], items[i]))) {
          buffer[k++] = std::move(items[i++]);
        } else {
          buffer[k++] = std::move(items[j++]);
        }
      }
    }
    items.swap(buffer);
    ROZ_FTS_CHECK(poll.check());
  }
  return {};
}

}  // namespace roz::sql::fts
