// Which collation governs a comparison, read from the shape of the
// expressions, and the error of a LIKE escape that is not one character.
//
// The explicit collation of an expression is the first COLLATE met in a
// depth-first walk of its operands (subqueries and value sets are never
// entered). Its implicit collation is the one its node carries by itself: a
// bound column's or input slot's own byte, a named column's byte through the
// row's resolver, kept through CAST (the interval collation only through a
// CAST to INTERVAL). A comparison takes the explicit collation of either
// side first, then the implicit one, and uses it only when it is NOCASE or
// RTRIM. None of this fails: a name that does not resolve contributes no
// collation and fails later, when it is evaluated.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sql/eval/column_resolver.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/expr.h"
#include "sql/types/collation.h"

namespace roz::sql {

std::optional<Collation> explicit_collation(const Expr& expr);
std::optional<Collation> implicit_collation(const Expr& expr, const ColumnResolver& resolver);

// Explicit, else implicit: the collation of an ORDER BY key, a grouping key
// or the argument of MIN and MAX.
std::optional<Collation> expression_collation(const Expr& expr, const ColumnResolver& resolver);

// The first argument, in order, with an explicit or else an implicit
// collation decides; BINARY and the interval collation are returned as found.
std::optional<Collation> argument_collation(std::span<const Expr> args, const ColumnResolver& resolver);

// The collation of a binary comparison between the two: NOCASE, RTRIM or none.
std::optional<Collation> comparison_collation(const Expr& left, const Expr& right, const ColumnResolver& resolver);

// "ESCAPE must be a single character".
SqlError like_escape_error();

}  // namespace roz::sql
