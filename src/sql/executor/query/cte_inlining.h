// Single-CTE inlining: a WITH clause holding one trivial CTE (a filtered
// projection of one table) read once by a simple SELECT is rewritten into one
// SELECT over that table, which then takes the ordinary strategy dispatch
// (indexes, fused scans) instead of materialising the CTE first.
//
// The rewrite applies only when it cannot change the result: one CTE, not
// RECURSIVE, without column aliases, whose body is a SELECT of one table with
// no join, grouping, DISTINCT, ORDER BY, LIMIT, OFFSET, subquery or
// qualified column in its WHERE, selecting `*` or distinct plain column
// names; and an outer SELECT over the CTE alone (no join, table function or
// subquery) that reads only columns the CTE projects, qualified, if at all,
// by its own alias. The new SELECT reads the table under the outer alias
// (else the CTE's name) with the CTE's WHERE AND the outer WHERE, and takes
// everything else from the outer SELECT. The query itself is not changed.
#pragma once

#include <optional>

#include "sql/stmt/query.h"

namespace roz::sql {

std::optional<SelectStmt> inline_single_cte(const SelectQuery& query);

// A table.column reference anywhere in the tree, subqueries included.
bool contains_qualified_column(const Expr& expr);

}  // namespace roz::sql
