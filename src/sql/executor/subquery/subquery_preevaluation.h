// Subquery pre-evaluation: the subqueries of a SELECT that do not depend on
// the current row, run once before the statement and replaced by their
// results, so that what remains can take any strategy (fused paths, scans,
// the pipeline) like a statement without subqueries.
//
// The rewritten clauses, in this order: WHERE, HAVING, the select list, the
// ORDER BY expressions, the JOIN ON conditions, GROUP BY; each subquery runs
// exactly once, in the order met, before the statement's own source is read,
// so a failing subquery fails the statement even over an empty table; those
// inside window calls included. FROM items, LIMIT and OFFSET are copied
// unchanged (see `pre_evaluate_limit_subqueries`). A select item without alias
// whose text the rewrite changes keeps its written text as its name. The
// caller has made sure the subqueries read no outer row.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "sql/executor/from/named_sources.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/executor/subquery/expr_rewriter.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// Runs every subquery through the executor.
SubqueryHandler run_every_subquery(const SelectExecutor& executor);
// Runs only the subqueries that read no column of `chain`; declines the
// others.
SubqueryHandler run_uncorrelated_subquery(const SelectExecutor& executor, std::span<const BindingScope> chain);

std::expected<SelectStmt, SqlError> pre_evaluate_subqueries(const SelectStmt& stmt, const SelectExecutor& executor);

// LIMIT and OFFSET read no row of their statement: a subquery in either runs
// once, before anything else, and its value takes its place, on every
// strategy. One whose qualifier names the statement's own source was refused
// when the statement was read; an unqualified name of it is not found.
bool limit_holds_subquery(const std::optional<Expr>& limit, const std::optional<Expr>& offset);
std::expected<void, SqlError> pre_evaluate_limit_subqueries(std::optional<Expr>& limit, std::optional<Expr>& offset,
                                                            const SelectExecutor& executor);

// A table function's arguments and a JSON_TABLE's source are computed once,
// before the source is read: a subquery in them runs first, as in LIMIT.
bool source_arguments_hold_subquery(const SelectStmt& stmt);
std::expected<void, SqlError> pre_evaluate_source_subqueries(SelectStmt& stmt, const SelectExecutor& executor);

}  // namespace roz::sql
