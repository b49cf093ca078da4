// Shape predicates over expressions and SELECT blocks: whether an expression
// can be evaluated once, without a row, and reused for the whole statement,
// and whether a SELECT holds a subquery where it would be evaluated per row.
//
// They read the tree only, never fail and never evaluate anything; the
// planner uses them to fold constants, the fused scans to decide whether a
// constant may be captured when a scan starts.
#pragma once

#include <span>
#include <string_view>

#include "sql/stmt/expr.h"

namespace roz::sql {

// True when the expression needs no row (literals, bound values, parameters
// and typed NULLs at the leaves) and every call in it gives the same answer
// throughout a statement: no volatile call, no session-zone dependent JSON
// path, DATE / TIME / DATETIME only with a literal first argument.
bool is_bound_deterministic(const Expr& expr);

// Whether the operator depends on the session time zone: the _tz JSON path
// operators, and @? / @@ over a JSON path that needs the zone (@@ over a
// tsvector and a tsquery is the full-text match and needs nothing).
bool binary_op_reads_session_zone(const Expr::BinaryOp& op);

// `upper_name` is the call's name in ASCII upper case.
bool is_deterministic_function(std::string_view upper_name, std::span<const Expr> args);

// A subquery in WHERE, HAVING, an expression item of the select list, an
// ORDER BY or GROUP BY expression or a join's ON condition. FROM subqueries,
// table-function arguments and JSON_TABLE sources do not count.
bool select_contains_subquery(const SelectStmt& select);

}  // namespace roz::sql
