// The stable, cancellable permutation sort shared by every executor that
// orders a collected set of entries: ORDER BY, GROUP BY output, window
// orderings, top-k heaps, candidate and posting lists.
//
// The entries are never moved: the sort orders a permutation of 64-bit entry
// indices under the caller's strict "comes before" predicate on two indices,
// and the caller moves its entries afterwards. Entries of which neither comes
// before the other keep their input order. With a cancellation token the
// permutation is sorted in runs of 1024 indices (runs of up to 20 by
// insertion, longer ones by the library's stable sort), the token being read
// before the first run and after each one, and the runs are merged bottom-up
// (widths 1024, 2048, ...) between the permutation and one scratch vector,
// the token being read before merge steps 0, 256, 512, ... (one step counter
// for all passes of a sort) and after each pass. Without a token one stable
// sort of the whole permutation gives the same order. The only error is
// cancellation, and the permutation is then in an unspecified order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <numeric>
#include <span>
#include <vector>

#include "sql/executor/exec_support.h"

namespace roz::sql {

using Permutation = std::vector<std::uint64_t>;

inline constexpr std::size_t kSortRunLength = 1024;
inline constexpr std::size_t kInsertionSortLimit = 20;

// 0, 1, ..., n - 1.
inline Permutation identity_permutation(std::size_t n) {
  Permutation permutation(n);
  std::iota(permutation.begin(), permutation.end(), std::uint64_t{0});
  return permutation;
}

// Insertion sort of a short run: an index moves left past its neighbour only
// while it comes strictly before it.
template <class Less>
void sort_permutation_run(std::span<std::uint64_t> run, Less& less) {
  for (std::size_t i = 1; i < run.size(); ++i) {
    const std::uint64_t moving = run[i];
    std::size_t j = i;
    while (j > 0 && less(moving, run[j - 1])) {
      run[j] = run[j - 1];
      --j;
    }
    run[j] = moving;
  }
}

// One stable sort of a whole range, without reading any token.
template <class Less>
void stable_sort_permutation(std::span<std::uint64_t> range, Less& less) {
  if (range.size() <= kInsertionSortLimit) {
    sort_permutation_run(range, less);
    return;
  }
  std::stable_sort(range.begin(), range.end(), [&less](std::uint64_t a, std::uint64_t b) { return less(a, b); });
}

// One merge pass of width `width` from `source` into `target` (same length):
// adjacent runs [b, b + w) and [b + w, b + 2w) merge in place; the right
// run's head is taken only when it comes strictly before the left one's.
template <class Less>
std::expected<void, SqlError> merge_sorted_runs(std::span<const std::uint64_t> source, std::span<std::uint64_t> target,
                                                std::size_t width, const json::CancelFlag* token,
                                                std::uint64_t& step_counter, Less& less) {
  const std::size_t n = source.size();
  for (std::size_t block = 0; block < n; block += 2 * width) {
    const std::size_t mid = std::min(block + width, n);
    const std::size_t end = std::min(block + 2 * width, n);
    std::size_t left = block;
    std::size_t right = mid;
    std::size_t out = block;
    while (left < mid && right < end) {
      if ((step_counter & 0xFF) == 0) ROZ_EX_CHECK(check_cancel(token));
      ++step_counter;
      if (less(source[right], source[left])) {
        target[out++] = source[right++];
      } else {
        target[out++] = source[left++];
      }
    }
    while (left < mid) target[out++] = source[left++];
    while (right < end) target[out++] = source[right++];
  }
  return {};
}

// The cancellable stable sort of a range of a permutation, in place.
template <class Less>
std::expected<void, SqlError> sort_permutation_in_runs(std::span<std::uint64_t> range, Less& less,
                                                       const json::CancelFlag* token) {
  ROZ_EX_CHECK(check_cancel(token));
  const std::size_t n = range.size();
  for (std::size_t start = 0; start < n; start += kSortRunLength) {
    stable_sort_permutation(range.subspan(start, std::min(kSortRunLength, n - start)), less);
    ROZ_EX_CHECK(check_cancel(token));
  }
  if (n <= kSortRunLength) return {};
  Permutation scratch(range.begin(), range.end());
  std::span<std::uint64_t> from = scratch;
  std::span<std::uint64_t> to = range;
  std::uint64_t steps = 0;
  for (std::size_t width = kSortRunLength; width < n; width *= 2) {
    ROZ_EX_CHECK(merge_sorted_runs(std::span<const std::uint64_t>(from), to, width, token, steps, less));
    ROZ_EX_CHECK(check_cancel(token));
    std::swap(from, to);
  }
  // `from` holds the last pass's output.
  if (from.data() != range.data()) std::copy(from.begin(), from.end(), range.begin());
  return {};
}

// The permutation of `n` entries in the order's ascending sense. Without a
// token: one stable sort; with one: the cancellable sort above.
template <class Less>
std::expected<Permutation, SqlError> cancellable_permutation_sort(std::size_t n, Less less,
                                                                  const json::CancelFlag* token) {
  Permutation permutation = identity_permutation(n);
  if (token == nullptr) {
    stable_sort_permutation(std::span<std::uint64_t>(permutation), less);
    return permutation;
  }
  ROZ_EX_CHECK(sort_permutation_in_runs(std::span<std::uint64_t>(permutation), less, token));
  return permutation;
}

}  // namespace roz::sql
