// The expression rewriter: a copy of an expression tree in which subqueries
// are replaced by their results.
//
// The rewriter walks the tree (children in a fixed order, depth first) and
// hands the query of every subquery node it meets to the caller's handler,
// at most once per node. The handler answers with the subquery's rows, with
// nothing (the node stays as it is), or with an error that ends the rewrite.
// What replaces an answered node:
// - x [NOT] IN (subquery): an `InSet` of the distinct non-NULL values of its
//   one column, noting whether a NULL was among them;
// - [NOT] EXISTS: a Boolean literal, whatever the number of columns;
// - a scalar subquery: its one value, NULL without rows; two rows are
//   SubqueryMultipleRows;
// - x op ANY|ALL (subquery): the array of the column's values (NULLs kept)
//   as a bound column carrying the result's collation.
// IN, scalar and quantified subqueries must give exactly one column
// (SubqueryMultipleColumns). Window calls and array literals are walked like
// any other node; everything inside a subquery is left alone: it is the
// subquery's own business. The input is never changed; on an error the
// partial copy is dropped. The rewrite does not poll the cancel token: the
// handler's queries do.
#pragma once

#include <expected>
#include <functional>
#include <optional>

#include "sql/executor/row_set.h"
#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

using SubqueryHandler = std::function<std::expected<std::optional<RowSet>, SqlError>(const SelectStmt& query)>;

std::expected<Expr, SqlError> rewrite_expr(const Expr& expr, const SubqueryHandler& handler);

// The same over an expression owned by the caller, changed in place; on an
// error it is left partly rewritten.
std::expected<void, SqlError> rewrite_expr_in_place(Expr& expr, const SubqueryHandler& handler);

}  // namespace roz::sql
