// ORDER BY keys and the one comparison of them that every ORDER BY sort, the
// grouped output's ORDER BY and the window orderings use.
//
// An ORDER BY item yields one key per row: the row's value at the item's
// output position (ORDER BY 2, stored 0-based), else at the column its output
// name resolves to, else its expression evaluated over the row. A row's keys
// form its key vector; a sort computes them once per row, never per
// comparison, and keeps them parallel to the rows. Keys are compared item by
// item: NULLs come first under ASC and last under DESC unless NULLS FIRST or
// NULLS LAST says otherwise (DESC never moves NULLs), two Text values compare
// under the item's collation byte, every other pair in the SQL value order,
// and DESC reverses the non-NULL result.
//
// Two shortcuts order a single-column ORDER BY without key vectors: a column
// of binary collation is compared in place, and a NOCASE or RTRIM column (or
// a bare column under an explicit COLLATE) is folded once per row into bytes.
// Both give exactly the order of the key vectors; sorts choose them first.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/stmt/query.h"
#include "sql/types/collation.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

using SortKey = std::vector<Value>;

// NULLS FIRST / LAST as written, else first exactly for ASC.
inline bool effective_nulls_first(const OrderByItem& item) { return item.nulls_first.value_or(!item.descending); }

std::expected<Value, SqlError> evaluate_order_key(const OrderByItem& item, std::span<const Value> row,
                                                  const ColumnResolver& resolver, const json::CancelFlag* token);
// The same; an expression reads the statement's hoisted subqueries through
// `hook` (null: none).
std::expected<Value, SqlError> evaluate_order_key_with_hook(const OrderByItem& item, std::span<const Value> row,
                                                            const ColumnResolver& resolver,
                                                            const json::CancelFlag* token, const SlotSource* hook);

// One key vector per row, rows in order and items in order; the first error
// ends the work. The token is read before rows 0, 256, ... and after the last.
std::expected<std::vector<SortKey>, SqlError> compute_sort_keys(std::span<const Row> rows,
                                                                std::span<const OrderByItem> items,
                                                                const ColumnResolver& resolver,
                                                                const json::CancelFlag* token);
std::expected<std::vector<SortKey>, SqlError> compute_sort_keys_with_hook(std::span<const Row> rows,
                                                                          std::span<const OrderByItem> items,
                                                                          const ColumnResolver& resolver,
                                                                          const json::CancelFlag* token,
                                                                          const SlotSource* hook);

// One collation byte per item: an output position's column, a resolvable
// output name's column, else the expression's explicit COLLATE, else its
// implicit collation, else binary.
std::vector<std::uint8_t> order_key_collations(std::span<const OrderByItem> items, const ColumnResolver& resolver);

// A byte past the end of `collations` is binary.
std::weak_ordering compare_sort_keys(std::span<const Value> left, std::span<const Value> right,
                                     std::span<const OrderByItem> items, std::span<const std::uint8_t> collations);

// The NULL placement and DESC of one item around a comparison of two
// non-NULL values.
template <class CompareValues>
std::weak_ordering compare_with_nulls(bool left_null, bool right_null, const OrderByItem& item,
                                      CompareValues&& compare_values) {
  if (left_null || right_null) {
    if (left_null && right_null) return std::weak_ordering::equivalent;
    const bool first = effective_nulls_first(item);
    if (left_null) return first ? std::weak_ordering::less : std::weak_ordering::greater;
    return first ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  std::weak_ordering c = compare_values();
  return item.descending ? 0 <=> c : c;
}

// The position of the one binary column an ORDER BY of one item names.
std::optional<std::size_t> single_sort_column(std::span<const OrderByItem> items, const ColumnResolver& resolver);

// The row position each item reads when every item is an output position, a
// resolvable output name or a bare column (under a COLLATE or not); none
// otherwise.
std::optional<std::vector<std::size_t>> sort_column_positions(std::span<const OrderByItem> items,
                                                              const ColumnResolver& resolver);

struct CollatedSortColumn {
  std::size_t position = 0;
  Collation collation = Collation::Binary;
};
// Tried when `single_sort_column` gives nothing: the one NOCASE or RTRIM
// column, or bare column under an explicit COLLATE, an ORDER BY of one item
// names.
std::optional<CollatedSortColumn> collated_sort_column(std::span<const OrderByItem> items,
                                                       const ColumnResolver& resolver);

// A row's value under the collated shortcut: NULL, a value of another kind
// than Text (compared as a value), or the text folded under the collation.
struct CollationSortKey {
  enum class Kind : std::uint8_t { Null, NotText, Text };
  Kind kind = Kind::Null;
  std::string bytes;
};

CollationSortKey collation_sort_key(const Value& value, Collation collation);
std::expected<std::vector<CollationSortKey>, SqlError> collation_sort_keys(std::span<const Row> rows,
                                                                          std::size_t position, Collation collation,
                                                                          const json::CancelFlag* token);

// The key of one item for the path that evaluates ORDER BY before the select
// list is projected: an item naming an output column gets a NULL placeholder
// (filled from the projected row afterwards), any other item its expression
// over the source row under `frame`.
std::expected<Value, SqlError> order_key_before_projection(const OrderByItem& item, const EvalFrame& frame);

// The collation of such an item: the output column it names (binary past the
// end), else its expression's explicit, else implicit (over the source
// columns) collation, else binary. The resolution errors of output positions
// and names are returned.
std::expected<std::uint8_t, SqlError> order_key_collation_for_output(const OrderByItem& item,
                                                                     const ColumnResolver& output_resolver,
                                                                     const ColumnResolver& source_resolver);

}  // namespace roz::sql
