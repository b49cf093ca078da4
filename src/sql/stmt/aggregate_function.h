// Which function calls are aggregates.
//
// One answer for every stage: the function-call conversion, the checks that
// refuse aggregates where they cannot stand, and the executors that gather a
// query's aggregates. The name is compared in ASCII upper case; MIN and MAX
// are aggregates only with one argument (with more they are the scalar
// functions of the same names), JSON_OBJECT_AGG and JSONB_OBJECT_AGG only
// with two.
#pragma once

#include <cstddef>
#include <string_view>

#include "sql/stmt/expr.h"

namespace roz::sql {

bool is_aggregate_function(std::string_view name, std::size_t argument_count);

// Whether the tree holds COUNT(*), an aggregate call, or (when
// `count_window_functions`) a window call. Subqueries are not looked into:
// an aggregate there belongs to the subquery.
bool contains_aggregate(const Expr& expr, bool count_window_functions);

}  // namespace roz::sql
