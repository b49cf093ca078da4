// FROM clause evaluation source by source, the strategy of statements whose
// JOIN clauses hold LATERAL derived tables.
//
// The items before the first LATERAL one, when they are catalog tables or
// CTEs, run as one planned FROM list (join_order.h) with the WHERE
// conjuncts that read them alone. Every later FROM item is resolved to a
// materialised source (a derived table, a CTE, a catalog table, a view or a
// system table) and the sources are joined left-deep in the order written;
// a WHERE conjunct is tested as soon as its sources are in (a condition
// that reads the source a join brings in joins it by its keys), so that a
// LATERAL source runs only for rows that can reach the result. A LATERAL derived table may read the
// columns of the sources to its left: it is first offered to the keyed
// evaluation (keyed_lateral.h); else, when its query reads no outer column,
// it runs once for all left rows; else it runs once per left row with the
// row's values bound in. Its candidate rows (left row, inner row) are kept
// by its ON condition (NULL, 0 and false reject), and a LEFT JOIN LATERAL
// yields a left row without candidates once, padded with NULLs. The joined
// rows, columns named binding.column, then go to the pipeline, which sees
// every source through the scope chain. A LATERAL first item has nothing to
// its left and is refused. A correlated LATERAL source over no row at all
// names its columns by its select list, as it would over any row.
//
// A later FROM item that holds a RIGHT or FULL join is joined apart up to
// its last such join, which pads the item's sources alone; its joins after
// that meet the rows before the item too, so a LATERAL source there reads
// every source before it. A LATERAL source before that join that reads the
// rows before the item makes the item depend on each of those rows: it is
// joined once per such row.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sql/eval/column_resolver.h"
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

// A WHERE conjunct that may be tested before the WHERE's turn, as soon as
// its sources are joined: it holds no subquery, aggregate, window or
// volatile call.
bool testable_early(const Expr& conjunct);

// Whether every column name of `e` is a column of `resolver`'s layout, a
// qualified one by its whole name (never by its column alone); with `from`,
// whether one of them lies at or past that position. None when a name is
// not there.
std::optional<bool> reads_only_layout(const Expr& e, const ColumnResolver& resolver,
                                      std::optional<std::size_t> from = std::nullopt);

// The JOIN clauses before a statement's first LATERAL source when they can
// run as one planned FROM list: the FROM item and those clauses name tables
// or CTEs (the caller checks which), and a cut inside a FROM item leaves no
// RIGHT or FULL join of that item behind it. None otherwise.
std::optional<std::size_t> lateral_prefix_joins(const SelectStmt& stmt);
// `SELECT *` over the FROM item and the first `joins` clauses.
SelectStmt lateral_prefix_select(const SelectStmt& stmt, std::size_t joins);

}  // namespace roz::sql
