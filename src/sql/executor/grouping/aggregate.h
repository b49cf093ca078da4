// The aggregate functions of a grouped query and their substitution into the
// expressions evaluated per group.
//
// Before a select item, HAVING or ORDER BY key is evaluated for a group,
// every aggregate call in it (COUNT(*), and calls that
// `is_aggregate_function` accepts: COUNT, SUM, AVG, MIN, MAX, JSON_AGG,
// JSONB_AGG, JSON_OBJECT_AGG, JSONB_OBJECT_AGG) is replaced by a literal of
// its value over the group's rows; what remains is evaluated against the
// group's first row. Aggregates inside subqueries and window calls are left
// alone. There is no incremental accumulator: each call is computed in one
// pass over its group, and two occurrences of a call are computed twice.
//
// A call takes the rows its FILTER keeps, evaluates its argument for each of
// them (all rows before anything is aggregated, so an error in any row fails
// the call), keeps the first occurrence of each value under DISTINCT (the
// argument's collation decides sameness), and aggregates: NULLs are skipped
// except by the JSON aggregates, which make them JSON null. SUM of Integers
// is kept in 128 bits and must fit 64 at the end; a Real makes SUM a Real;
// AVG is a Real (or an Interval over intervals); MIN and MAX keep the
// earliest of equal values. Over no rows COUNT is 0 and every other
// aggregate NULL. The object aggregates skip pairs with a NULL key and keep
// the last value of a repeated key; their keys come out in byte order.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/eval/column_resolver.h"
#include "sql/eval/eval_context.h"
#include "sql/stmt/expr.h"
#include "sql/types/data_type.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// The rows of one group, in input order; they live in the caller's rows.
using GroupRows = std::span<const Row* const>;

// A copy of `expr` with every aggregate call replaced by its value over
// `group`; `resolver` describes the rows.
std::expected<Expr, SqlError> substitute_aggregates(const Expr& expr, const ColumnResolver& resolver, GroupRows group,
                                                    const json::CancelFlag* token, const SlotSource* hook);

// The value of one aggregate call over `group`; `filter` is null without
// FILTER.
std::expected<Value, SqlError> build_aggregate(std::string_view name, std::span<const Expr> args, bool distinct,
                                               const Expr* filter, const ColumnResolver& resolver, GroupRows group,
                                               const json::CancelFlag* token, const SlotSource* hook);

// A JSON (target Json) or JSONB (target Jsonb) array of the values in order,
// NULL as JSON null.
std::expected<Value, SqlError> json_array_from_values(std::span<const Value> values, DataType target,
                                                      const json::CancelFlag* token);

// A JSON or JSONB object of the (key, value) pairs in order: a NULL key skips
// its pair, a repeated key takes the later value.
std::expected<Value, SqlError> json_object_from_pairs(std::span<const std::pair<Value, Value>> pairs,
                                                      DataType target, const json::CancelFlag* token);

}  // namespace roz::sql
