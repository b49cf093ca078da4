// The full ORDER BY sort over encoded keys: every row's ORDER BY values are
// encoded once into one byte string whose unsigned byte order (shorter first
// on a common prefix) is the order of the key vectors under
// `compare_sort_keys`, and compact (prefix, key bytes, row) entries are
// sorted instead of a permutation compared through values.
//
// An item's part of the string: a marker byte when the item has a NULL in
// any row (0x00 for a NULL placed first, 0x01 before a value, 0x02 for a NULL
// placed last), then the value's bytes, each inverted under DESC. Every
// item's values share one kind, whose order the bytes keep: integers, times,
// dates and timestamps as 8 big-endian bytes with the sign bit flipped, reals
// as 8 bytes in the key encoding's order (-0.0 as 0.0, one NaN above
// +infinity), booleans as one byte, text (folded first under NOCASE or RTRIM)
// and blobs with 0x00 and 0x01 escaped as 0x01 0x01 and 0x01 0x02 and a 0x00
// terminator. Each part is prefix-free, so the concatenation compares item
// by item and inverting a part reverses its order. Ties go by row number,
// which keeps equal rows in input order as the stable sort does.
//
// An item whose values mix kinds (1 and 1.5, text and blobs), or hold a kind
// without such an encoding (intervals, JSON, arrays, vectors), leaves the
// sort to the comparison path: the functions return none. So do keys longer
// than 64 MiB plus 32 bytes a row in all, which would copy long texts again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/exec_support.h"
#include "sql/executor/order/order_keys.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// The order of all rows by the values at `positions` (one per item) of each
// row, or none. The token is read between runs and merge passes.
std::optional<std::expected<Permutation, SqlError>> encoded_sort_by_columns(std::span<const Row> rows,
                                                                           std::span<const std::size_t> positions,
                                                                           std::span<const OrderByItem> items,
                                                                           std::span<const std::uint8_t> collations,
                                                                           const json::CancelFlag* token);

// The same over key vectors computed in advance (one per row).
std::optional<std::expected<Permutation, SqlError>> encoded_sort_by_keys(std::span<const SortKey> keys,
                                                                        std::span<const OrderByItem> items,
                                                                        std::span<const std::uint8_t> collations,
                                                                        const json::CancelFlag* token);

// The same over one flat matrix of keys, `items.size()` per row.
std::optional<std::expected<Permutation, SqlError>> encoded_sort_by_matrix(std::span<const Value> keys,
                                                                          std::span<const OrderByItem> items,
                                                                          std::span<const std::uint8_t> collations,
                                                                          const json::CancelFlag* token);

// Sorts `entries` under the strict order `less` in runs of 65,536 entries,
// reading the token before and after each, then merges the runs pairwise
// (the token read after each merge). `less` must be a total order (no two
// entries equivalent) for the result to be the one a full sort gives.
template <class Entry, class Less>
std::expected<void, SqlError> sort_entries_in_runs(std::vector<Entry>& entries, Less less,
                                                   const json::CancelFlag* token) {
  constexpr std::size_t kRun = std::size_t{1} << 16;
  const std::size_t n = entries.size();
  ROZ_EX_CHECK(check_cancel(token));
  for (std::size_t start = 0; start < n; start += kRun) {
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(start),
              entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, start + kRun)), less);
    ROZ_EX_CHECK(check_cancel(token));
  }
  if (n <= kRun) return {};
  std::vector<Entry> scratch(n);
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t block = 0; block < n; block += 2 * width) {
      const auto first = entries.begin() + static_cast<std::ptrdiff_t>(block);
      const auto mid = entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, block + width));
      const auto last = entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, block + 2 * width));
      std::merge(first, mid, mid, last, scratch.begin() + static_cast<std::ptrdiff_t>(block), less);
      ROZ_EX_CHECK(check_cancel(token));
    }
    entries.swap(scratch);
  }
  return {};
}

}  // namespace roz::sql
