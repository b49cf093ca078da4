// The streamed aggregate: a one-table SELECT of aggregates without GROUP
// BY answered in one pass in which the scan hands each row, decoded and past
// the WHERE, to running aggregates (running_aggregate.h) and lets it go, so
// the statement holds memory bounded by its aggregates' states, not by the
// table. It is the general path's answer for the shapes the fused stream
// aggregate does not take: aggregates over expressions (`sum(length(s))`),
// FILTER, DISTINCT, the JSON aggregates, bare columns beside aggregates.
//
// Each aggregate call of the select list and ORDER BY becomes an input slot
// after the table's columns; the one row of the first scanned row (NULLs
// without rows) and the finished values then goes through the grouping
// stage, which evaluates what surrounds the calls, DISTINCT, ORDER BY,
// OFFSET and LIMIT exactly as over the whole table. It declines (and the
// general path runs) for HAVING, GROUP BY, window calls, subqueries and
// `SELECT *`. Any error but cancellation also declines: the general path
// then runs the statement and reports the error it reports, in its order.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/query_context.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

std::expected<std::optional<QueryResult>, SqlError> execute_streamed_aggregate(QueryContext& context,
                                                                               const TableSchema& table,
                                                                               const SelectStmt& stmt);

}  // namespace roz::sql
