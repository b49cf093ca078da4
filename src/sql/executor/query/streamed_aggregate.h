// The streamed aggregate: a one-table SELECT of aggregates answered in one
// pass in which the scan hands each row, decoded and past the WHERE, to
// running aggregates (running_aggregate.h) and lets it go, so the statement
// holds memory bounded by its aggregates' states, not by the table. Without
// GROUP BY it is the general path's answer for the shapes the fused stream
// aggregate does not take: aggregates over expressions (`sum(length(s))`),
// FILTER, DISTINCT, the JSON aggregates, bare columns beside aggregates.
// With GROUP BY each row's keys find its group in a hash table of running
// states per group, and a group keeps its first row, not all of them; in a
// read snapshot, integer keys, WHERE and arguments over INTEGER columns are
// computed on the stored bytes, and only a group's first row is decoded.
//
// Each aggregate call of the select list, HAVING and ORDER BY becomes an
// input slot after the table's columns; one row per group (the group's
// first scanned row, or NULLs for the one group of no rows, and the
// finished values) then goes through the grouping stage, which evaluates
// what surrounds the calls, HAVING, DISTINCT, ORDER BY, OFFSET and LIMIT
// exactly as over the whole table; the groups come in the same key order.
// It declines (and the general path runs) for window calls, subqueries,
// `SELECT *`, a GROUP BY key holding an aggregate, and HAVING without GROUP
// BY or naming what is not an input column. Any error but cancellation
// also declines: the general path then runs the statement and reports the
// error it reports, in its order.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/query_context.h"
#include "sql/executor/query_result.h"
#include "sql/executor/scan/scan.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

std::expected<std::optional<QueryResult>, SqlError> execute_streamed_aggregate(QueryContext& context,
                                                                               const TableSchema& table,
                                                                               const SelectStmt& stmt,
                                                                               const ScanFilterArgs* args = nullptr);

}  // namespace roz::sql
