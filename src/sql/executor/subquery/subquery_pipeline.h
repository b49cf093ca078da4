// The SELECT pipeline for statements whose subqueries need the current row:
// a correlated subquery, or one under CASE or COALESCE.
//
// The statement is copied; in each of its expressions (select list, WHERE,
// ORDER BY, GROUP BY, HAVING) the uncorrelated subqueries are run now and
// replaced by their results, unless the expression has a subquery under CASE
// or COALESCE, and every subquery left is hoisted into a slot computed per
// row against the scope chain (subquery_hoisting.h). The rows, whose layout
// is the chain's, then go through the ordinary pipeline with those slots.
// Select items keep the names they were written with.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "sql/executor/from/named_sources.h"
#include "sql/executor/query_result.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

std::expected<QueryResult, SqlError> run_pipeline_with_subqueries(const SelectStmt& stmt, ScopeChain chain,
                                                                  std::vector<Row> rows,
                                                                  std::span<const ColumnDef> input_columns,
                                                                  const SelectExecutor& executor);

}  // namespace roz::sql
