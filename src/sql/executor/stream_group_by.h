// The stream GROUP BY: a one-table SELECT grouped by one INTEGER column and
// selecting it and COUNT(*), COUNT, SUM, AVG, MIN, MAX of plain columns,
// answered in one pass over the stored entries, each folded into its
// group's running aggregates without building a row.
//
// The group key comes from the primary key's bytes or the stored column (a
// row stored before the column existed takes the column's DEFAULT, else
// the NULL group). Rows come out as the general path gives them: the NULL
// group first, then the groups in ascending key order, then the plan's
// ORDER BY over the output. A stored key that is not an integer (a value
// the column's type would not have let in, from an older or foreign write)
// does not fail the query: the path declines and the general path, which
// groups any value, answers.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/fast_path_recognition.h"
#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

// None when the path declines.
std::expected<std::optional<QueryResult>, SqlError> execute_stream_group_by(txn::ReadTxn& txn,
                                                                            const TableSchema& table,
                                                                            const StreamGroupByPlan& plan);
std::expected<std::optional<QueryResult>, SqlError> execute_stream_group_by(txn::WriteTxn& txn,
                                                                            const TableSchema& table,
                                                                            const StreamGroupByPlan& plan);

}  // namespace roz::sql
