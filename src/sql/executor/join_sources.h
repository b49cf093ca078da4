// SELECT with JOIN clauses, source by source.
//
// Every FROM and JOIN source is materialised in full, in FROM order: a name
// bound as a CTE (compared lower-cased) gives a copy of its rows, any other
// name is resolved to a catalog table (scanned whole), a view (materialised)
// or a system table. The sources are joined left-deep in the order written
// (join.h) and the joined rows, whose columns are named binding.column, go
// to the pipeline; WHERE is applied only after the last join.
//
// Subqueries of an ON condition must not read the joined rows ("a subquery
// in a JOIN condition that reads a joined row"); they run once before the
// join, unless one sits under CASE or COALESCE, and then they are computed
// per candidate row, only when reached. Subqueries of the other clauses see
// the joined row through the scope chain of all sources (extra-name rule,
// binding_scope.h).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "sql/executor/binding_scope.h"
#include "sql/executor/cte_bindings.h"
#include "sql/executor/named_sources.h"
#include "sql/executor/query_context.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct SourceSet {
  struct Entry {
    std::string binding_name;
    std::string written_name;
  };
  std::vector<Entry> entries;
  std::vector<TableSchema> schemas;
  std::vector<std::vector<Row>> rows;
};

std::expected<SourceSet, SqlError> collect_sources(QueryContext& context, const SelectStmt& stmt,
                                                   const CteBindings& ctes);

// Refuses ON subqueries that read the chain and pre-evaluates the others,
// except in ON conditions with a subquery under CASE or COALESCE.
std::expected<void, SqlError> prepare_join_subqueries(std::vector<JoinClause>& joins, const ScopeChain& chain,
                                                      const SelectExecutor& executor);

// Consumes the sources.
std::expected<QueryResult, SqlError> execute_joined_sources(const SelectStmt& stmt, SourceSet sources,
                                                            const SelectExecutor& executor);

// collect_sources, then execute_joined_sources.
std::expected<QueryResult, SqlError> select_over_named_sources(QueryContext& context, const SelectStmt& stmt,
                                                               const CteBindings& ctes);

}  // namespace roz::sql
