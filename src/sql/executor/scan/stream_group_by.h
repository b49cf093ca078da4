// The stream GROUP BY: a one-table SELECT grouped by one INTEGER column and
// selecting it and COUNT(*), COUNT, SUM, AVG, MIN, MAX of plain columns,
// answered in one pass over the stored entries, each folded into its
// group's running aggregates without building a row.
//
// The group key comes from the primary key's bytes or the stored column (a
// row stored before the column existed takes the column's DEFAULT, else
// the NULL group). Rows come out as the general path gives them: the NULL
// group first, then the groups in ascending key order, then the plan's
// ORDER BY over the output. Every write path coerces values to the
// column's type, so a stored key that is not an integer is damage: the
// query fails with "GROUP BY key not integer" when the entry is reached.
#pragma once

#include <expected>

#include "sql/executor/query_result.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/schema/table_schema.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

std::expected<QueryResult, SqlError> execute_stream_group_by(txn::ReadTxn& txn, const TableSchema& table,
                                                             const StreamGroupByPlan& plan);
std::expected<QueryResult, SqlError> execute_stream_group_by(txn::WriteTxn& txn, const TableSchema& table,
                                                             const StreamGroupByPlan& plan);

}  // namespace roz::sql
