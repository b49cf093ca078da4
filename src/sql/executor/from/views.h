// Views in FROM: merged into the statement when simple enough, else run and
// read as a materialised relation.
//
// A view stored as `SELECT * FROM table [WHERE ...]` (no column names
// declared, no WITH, join, grouping, DISTINCT, ORDER BY, LIMIT, OFFSET,
// window or subquery), read by a SELECT without joins, is inlined: the
// statement reads the table under its own alias (else the view's name) with
// the view's WHERE AND its own, so access paths and fused scans apply. Any
// other view is materialised by running its query in the statement's
// transaction: declared column names replace the result's names pair by
// pair, and the collations are derived from the query. Materialisations
// nest at most 32 deep on a thread (a view reading itself ends there) and
// the 33rd fails with CircularViewReference naming the view.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/query_context.h"
#include "sql/executor/row_set.h"
#include "sql/schema/catalog_objects.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// The rewritten statement, or none when the view is not inlinable; errors
// only from parsing the view's text. `stmt` is the SELECT whose FROM names
// the view.
std::expected<std::optional<SelectStmt>, SqlError> inline_view(const SelectStmt& stmt, const SchemaCache& schema,
                                                               const ViewDef& view, const CteBindings& ctes);

std::expected<RowSet, SqlError> materialize_view(QueryContext& context, const ViewDef& view);

// The same without the nesting guard, for a caller that holds it.
std::expected<RowSet, SqlError> view_rows(QueryContext& context, const ViewDef& view);

}  // namespace roz::sql
