// FROM clause evaluation source by source, the strategy of statements whose
// JOIN clauses hold LATERAL derived tables.
//
// Every FROM item is resolved to a materialised source (a derived table, a
// CTE, a catalog table, a view or a system table) and the sources are joined
// left-deep in the order written. A LATERAL derived table may read the
// columns of the sources to its left: it is first offered to the keyed
// evaluation (keyed_lateral.h); else, when its query reads no outer column,
// it runs once for all left rows; else it runs once per left row with the
// row's values bound in. Its candidate rows (left row, inner row) are kept
// by its ON condition (NULL, 0 and false reject), and a LEFT JOIN LATERAL
// yields a left row without candidates once, padded with NULLs. The joined
// rows, columns named binding.column, then go to the pipeline, which sees
// every source through the scope chain. A LATERAL first item has nothing to
// its left and is refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/query_context.h"
#include "sql/executor/query_result.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

struct FromSource {
  std::string binding_name;
  std::string table_name;
  TableSchema schema;
};

std::expected<QueryResult, SqlError> evaluate_from_clause(QueryContext& context, const SelectStmt& stmt,
                                                          const CteBindings& ctes);

// One FROM item: a derived table, or a name with its optional alias.
std::expected<std::pair<FromSource, std::vector<Row>>, SqlError> resolve_from_source(
    QueryContext& context, const CteBindings& ctes, const DerivedTable* derived, const std::string& name,
    const std::optional<std::string>& alias);

// An ON condition made ready for evaluation row by row: a subquery reading
// the chain is refused, the others run now unless one sits under CASE or
// COALESCE (then the caller hoists them).
std::expected<Expr, SqlError> prepare_join_condition(const Expr& on, const ScopeChain& chain,
                                                     const SelectExecutor& executor);

// DISTINCT, ORDER BY, LIMIT, OFFSET, GROUP BY and HAVING copied: what a
// statement rewritten over new sources keeps of the original.
void copy_post_source_clauses(const SelectStmt& from, SelectStmt& to);

}  // namespace roz::sql
