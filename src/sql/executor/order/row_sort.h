// Ordering a materialised vector of rows by ORDER BY: the full stable sort,
// the bounded sort that finds only the first k rows for a LIMIT, the variants
// over key vectors computed in advance, the move of the rows into their new
// order, and the ORDER BY + OFFSET + LIMIT stage that combines them.
//
// Rows are never copied. A full sort first tries the keys encoded once into
// ordered bytes (encoded_sort.h: one INTEGER column, or any items whose
// values have such an encoding); otherwise, and for bounded sorts, it orders
// a permutation of row indices (see permutation_sort.h) under the comparison
// of order_keys.h, choosing the single binary column shortcut, then the
// single collated column shortcut, then key vectors; with a `SlotSource` hook
// (hoisted subqueries) it always uses key vectors. Both orders are the same.
// The rows move exactly once, in `apply_row_permutation`,
// which restores them when it is cancelled halfway: on every error of a sort
// the row vector is as it was before. A full sort keeps equal rows in input
// order; a bounded sort defines neither the order of equal rows nor which of
// several rows equal to the k-th one are kept.
//
// The bounded sort selects with a quickselect whose partitions are bounded by
// 2 x (floor(log2 n) + 1), after which the remaining range is sorted; with a
// token it reads it before every 256th comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/order/order_keys.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/row_set.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// The whole vector in ORDER BY order; `columns` describe the rows. An
// ORDER BY position past the columns fails first, also without rows.
std::expected<void, SqlError> order_rows(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                         std::span<const ColumnDef> columns, const json::CancelFlag* token);
// The same with the statement's hoisted subqueries read through `hook`
// (null: `order_rows`); with a hook positions are checked per row.
std::expected<void, SqlError> order_rows_with_hook(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                                   std::span<const ColumnDef> columns,
                                                   const json::CancelFlag* token, const SlotSource* hook);

// Positions 0 .. k-1 hold the first k rows in ORDER BY order; the caller
// truncates to k. A k not below the row count sorts all rows.
std::expected<void, SqlError> sort_rows(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                        std::span<const ColumnDef> columns, std::uint64_t k,
                                        const json::CancelFlag* token, const SlotSource* hook);

// The same over key vectors computed in advance (one per row).
std::expected<void, SqlError> partial_sort_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys,
                                                   std::span<const OrderByItem> items,
                                                   std::span<const std::uint8_t> collations, std::uint64_t k,
                                                   const json::CancelFlag* token);

// The full stable sort over key vectors computed in advance.
std::expected<void, SqlError> sort_rows_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys,
                                                std::span<const OrderByItem> items,
                                                std::span<const std::uint8_t> collations,
                                                const json::CancelFlag* token);

// Rearranges `permutation` so that the entry at `target` is the one a full
// sort would put there, every entry before it compares not Greater and every
// entry after it not Less. `compare` is a three-way order of two entries.
template <class Compare>
std::expected<void, SqlError> select_top_k(std::span<std::uint64_t> permutation, std::size_t target, Compare& compare,
                                           const json::CancelFlag* token);

// Moves the rows named by the first `n` entries to positions 0 .. n-1; the
// positions from n on hold rows nobody chose, or empty rows.
std::expected<void, SqlError> apply_row_permutation(std::vector<Row>& rows, std::span<const std::uint64_t> permutation,
                                                    std::size_t n, const json::CancelFlag* token);

// The ORDER BY, OFFSET and LIMIT stage of a query over `rows`: with ORDER BY
// and LIMIT a bounded sort of LIMIT + OFFSET rows (none when that is 0, a
// full sort when it is not below the row count), with ORDER BY alone a full
// sort; then the OFFSET and LIMIT cut.
std::expected<void, SqlError> sort_and_limit_rows(std::vector<Row>& rows, std::span<const OrderByItem> items,
                                                  std::span<const ColumnDef> columns, const std::optional<Expr>& limit,
                                                  const std::optional<Expr>& offset, const json::CancelFlag* token,
                                                  const SlotSource* hook);
// The same for a row set, whose names and collations describe its rows.
std::expected<void, SqlError> sort_and_limit_row_set(RowSet& set, std::span<const OrderByItem> items,
                                                     const std::optional<Expr>& limit,
                                                     const std::optional<Expr>& offset,
                                                     const json::CancelFlag* token);

// ---------------------------------------------------------------------------

template <class Compare>
std::expected<void, SqlError> select_top_k(std::span<std::uint64_t> permutation, std::size_t target, Compare& compare,
                                           const json::CancelFlag* token) {
  const std::size_t n = permutation.size();
  if (n < 2 || target >= n) return {};
  std::uint8_t counter = 0;
  auto cmp = [&](std::uint64_t a, std::uint64_t b) -> std::expected<std::weak_ordering, SqlError> {
    if (counter == 0) ROZ_EX_CHECK(check_cancel(token));
    ++counter;
    return compare(a, b);
  };
  std::size_t lo = 0;
  std::size_t hi = n;
  int budget = 128 - 2 * __builtin_clzll(static_cast<unsigned long long>(n));
  while (budget-- > 0) {
    const std::uint64_t first = permutation[lo];
    const std::uint64_t mid = permutation[lo + (hi - lo) / 2];
    const std::uint64_t last = permutation[hi - 1];
    ROZ_EX_TRY(c1, cmp(first, mid));
    const std::uint64_t big = c1 > 0 ? first : mid;
    const std::uint64_t small = c1 > 0 ? mid : first;
    ROZ_EX_TRY(c2, cmp(big, last));
    const std::uint64_t upper = c2 > 0 ? last : big;
    ROZ_EX_TRY(c3, cmp(small, upper));
    const std::uint64_t pivot = c3 > 0 ? small : upper;
    std::size_t lt = lo;
    std::size_t i = lo;
    std::size_t gt = hi;
    while (i < gt) {
      ROZ_EX_TRY(c, cmp(permutation[i], pivot));
      if (c < 0) {
        std::swap(permutation[lt++], permutation[i++]);
      } else if (c > 0) {
        std::swap(permutation[i], permutation[--gt]);
      } else {
        ++i;
      }
    }
    if (target < lt) {
      hi = lt;
    } else if (target < gt) {
      return check_cancel(token);
    } else {
      lo = gt;
    }
    if (hi - lo < 2) return check_cancel(token);
  }
  auto less = [&compare](std::uint64_t a, std::uint64_t b) { return compare(a, b) < 0; };
  return sort_permutation_in_runs(permutation.subspan(lo, hi - lo), less, token);
}

}  // namespace roz::sql
