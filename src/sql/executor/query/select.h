// SELECT strategy dispatch: how one SELECT block runs in a transaction.
//
// `execute_select` evaluates nothing itself. It resolves the FROM clause in a
// fixed order (no FROM; LATERAL joins, evaluated source by source; derived
// tables, run first and bound as hidden CTEs; JOINs, source by source; the
// FROM name as a CTE binding, then a system table that no table or view
// shadows, then a view, inlined or materialised, then a catalog table) and
// hands the statement to the first strategy that applies; each specialised
// strategy produces the whole result, fails, or declines, and then the next
// one is tried. Subqueries that need the current row (correlated, or under
// CASE or COALESCE) run per row over the source's rows; the others run once
// first, and the statement without them takes the strategies like any
// other. For one table the fused paths the planner recognises come first,
// and the last resort is a scan on the access path the planner chooses for
// the WHERE clause, followed by the SELECT pipeline. The read form runs in a
// snapshot, the write form in the write transaction, which sees its own
// changes; the context says which. A FROM name found nowhere is
// TableNotFound with the name as written. A table function or JSON_TABLE
// as the first FROM item is materialised before anything else and read as a
// CTE (table_functions.h); one on the right of a JOIN is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/query_context.h"
#include "sql/executor/query_result.h"
#include "sql/executor/scan/scan.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

std::expected<QueryResult, SqlError> execute_select(QueryContext& context, const SelectStmt& stmt,
                                                    const CteBindings& ctes);

// The pipeline over one row of no values.
std::expected<QueryResult, SqlError> execute_select_without_from(const SelectStmt& stmt,
                                                                 const json::CancelFlag* token);

// The rows of one catalog table that the WHERE clause may keep, and whether
// the scan applied the whole clause; `row_limit` lets the scan stop early.
std::expected<ScanOutput, SqlError> scan_single_table(QueryContext& context, const TableSchema& table,
                                                      const SelectStmt& stmt,
                                                      std::optional<std::uint64_t> row_limit);

// The relation a FROM name (lower-cased) stands for when its rows already
// exist: a CTE binding, else a system table (with binary collations) when no
// table or view has that name; none otherwise.
std::expected<SharedRowSet, SqlError> lookup_rowset_source(std::string_view name, const SchemaCache& schema,
                                                           const CteBindings& ctes, const json::CancelFlag* token);

// A SELECT without joins over such a relation, which is never changed:
// aggregates read its rows in place, everything else runs over a copy.
std::expected<QueryResult, SqlError> select_over_rowset(const RowSet& source, const SelectStmt& stmt,
                                                        const json::CancelFlag* token);

}  // namespace roz::sql
