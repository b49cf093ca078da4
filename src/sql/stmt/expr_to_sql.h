// Short SQL-like text of a bound expression.
//
// The one rendering every stage shares: the name of an unaliased output
// column, the text EXPLAIN prints, and the comparison by which a rewrite is
// noticed. It is written for people, not to be parsed again: literals show
// their display text without quotes, no parentheses are added (nested
// operators lose their grouping), OVER clauses are left out, and every kind
// without a rendering of its own (unary operators, IS NULL, CASE, CAST,
// subqueries, IN, BETWEEN, LIKE, parameters, ...) is "?". Chains of binary
// operators are rendered with a loop, so their length does not matter.
#pragma once

#include <string>

#include "sql/stmt/expr.h"

namespace roz::sql {

std::string expr_to_sql(const Expr& expr);

}  // namespace roz::sql
