// Grouping rows and evaluating expressions per group: the operations that the
// GROUP BY stage and the SELECT pipeline's grouping pass share.
//
// A GROUP BY item names its key: an Integer literal n is the n-th select
// item's expression; a bare column that is not an input column may be a
// select-list alias; anything else is its own key. Rows are grouped by their
// key tuples, each key taken under its collation (NOCASE 'a' and 'A', 1 and
// 1.0, NULL and NULL are one key); groups come out in ascending key order
// under the structural value order (the NULL group first), not in order of
// first appearance, and the rows of a group keep their input order. Without
// keys there is exactly one group, even over no rows. Groups hold pointers
// into the caller's rows, which must outlive them.
//
// An expression is evaluated for a group by substituting its aggregate calls
// with their values over the group and evaluating the rest against the
// group's first row (a row of NULLs for an empty group), so a bare column
// outside an aggregate takes its first row's value.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/executor/grouping/aggregate.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

using Group = std::vector<const Row*>;

// The key expression of one GROUP BY item (a reference into `item` or into
// the select list).
std::expected<const Expr*, SqlError> resolve_group_by_key(const Expr& item, std::span<const SelectColumn> select_list,
                                                          const ColumnResolver& input_resolver);
std::expected<std::vector<const Expr*>, SqlError> resolve_group_by_keys(std::span<const Expr> group_by,
                                                                        std::span<const SelectColumn> select_list,
                                                                        const ColumnResolver& input_resolver);

std::expected<std::vector<Group>, SqlError> group_rows(std::span<const Row> rows, std::span<const Expr* const> keys,
                                                       const ColumnResolver& resolver, const json::CancelFlag* token,
                                                       const SlotSource* hook);

// `row_width` NULLs stand for the first row of an empty group.
std::expected<Value, SqlError> eval_group_expr(const Expr& expr, const ColumnResolver& resolver, GroupRows group,
                                               std::size_t row_width, const json::CancelFlag* token,
                                               const SlotSource* hook);

// HAVING evaluated against a group's output row, names denoting output
// columns (so select-list aliases can be used); its aggregate calls are not
// substituted. With a hook, hoisted subqueries see the group's first row (or
// `input_width` NULLs) under `input_resolver`; a slot the hook does not own
// is read from the output row.
std::expected<Value, SqlError> having_over_output_row(const Expr& having, const ColumnResolver& output_resolver,
                                                      std::span<const Value> output_row,
                                                      const ColumnResolver& input_resolver, GroupRows group,
                                                      std::size_t input_width, const json::CancelFlag* token,
                                                      const SlotSource* hook);

}  // namespace roz::sql
