// Converting parsed expressions into the engine's bound expression trees.
//
// Names become `Column` / `QualifiedColumn` nodes (ASCII-lowercased), to be
// bound when the statement runs; literals with a fixed meaning (numbers,
// strings, DATE / TIME / TIMESTAMP / INTERVAL literals, JSON text cast to JSON
// or JSONB) are read now; a few SQL special forms (AT TIME ZONE, EXTRACT,
// POSITION, SUBSTRING, TRIM, CEIL, FLOOR) become calls under fixed upper-case
// names. Every construct the engine does not support is refused by name.
//
// Children are converted depth first, left to right, in the order each
// construct fixes; the first failure is the result. Chains of operators and
// postfix forms (a + b + ... + z, x::a::b, long IN chains) are converted with
// a loop over the chain, so their length does not matter; every other kind of
// nesting is bounded by the parser's nesting limit.
#pragma once

#include <optional>
#include <vector>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/expr.h"

namespace roz::sql {

Converted<Expr> convert_expr(const parser::Expr& expr);
Converted<std::vector<Expr>> convert_expr_list(const std::vector<parser::Expr>& exprs);
// An optional child (WHERE, LIMIT, ...): absent stays absent.
Converted<std::optional<Expr>> convert_optional_expr(const parser::ExprBox& expr);

// The query of IN (subquery), EXISTS, a scalar subquery and ANY / ALL: one
// SELECT block without WITH.
Converted<SelectStmt> convert_subquery(const parser::Query& query);

// INTERVAL 'text' [unit [TO unit]]: an Interval literal.
Converted<Expr> convert_interval_literal(const parser::Interval& interval);

// The ESCAPE of LIKE: a single-quoted string.
Converted<Expr> convert_escape(const parser::Value& escape);

}  // namespace roz::sql
