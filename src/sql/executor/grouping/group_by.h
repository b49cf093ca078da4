// The GROUP BY stage: it finishes a SELECT that groups (GROUP BY, HAVING, or
// an aggregate call in the select list or ORDER BY) and holds no window call.
//
// The rows left after FROM and WHERE are grouped (grouping.h); every group
// yields at most one output row: the select list evaluated for the group,
// kept when HAVING holds for it, with its ORDER BY keys (which may use
// aggregates and input columns that are not selected) computed beside it.
// DISTINCT then drops repeated output rows (first occurrence kept), ORDER BY
// sorts them stably, and OFFSET and LIMIT cut them. An aggregate query
// without GROUP BY forms one group even over no rows, so it yields one row
// unless HAVING rejects it. When HAVING names a column the input does not
// have, it is tried again against the output row, where select-list aliases
// are names. `SELECT *` cannot be grouped (refused once there is a group).
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/executor/grouping/aggregate.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"

namespace roz::sql {

// Consumes `rows`, which `input_columns` describe; `hook` answers the slots
// of hoisted subqueries.
std::expected<QueryResult, SqlError> execute_group_by(std::vector<Row> rows, std::span<const ColumnDef> input_columns,
                                                      const SelectStmt& stmt, const json::CancelFlag* token,
                                                      const SlotSource* hook);
// The same over rows it only reads (a shared CTE's rows stay as they are).
std::expected<QueryResult, SqlError> execute_group_by(std::span<const Row> rows,
                                                      std::span<const ColumnDef> input_columns,
                                                      const SelectStmt& stmt, const json::CancelFlag* token,
                                                      const SlotSource* hook);

// The stage after grouping, over groups already formed in key order (each
// group's rows in input order), as `execute_group_by` continues.
std::expected<QueryResult, SqlError> execute_group_by_over_groups(std::span<const GroupRows> groups,
                                                                  std::span<const ColumnDef> input_columns,
                                                                  const SelectStmt& stmt,
                                                                  const json::CancelFlag* token,
                                                                  const SlotSource* hook);

}  // namespace roz::sql
