// Running the compiled single-table body of a cached SELECT plan in a read
// snapshot: a point read by the full primary key, or a scan whose access
// path is chosen anew with each run's parameters.
//
// A point read resolves its key sources ($n from the thread's statement
// parameters) and coerces each to its key column; a value no key can equal
// (1.5 on an INTEGER key, a text) reads the table as a filtered full scan,
// so the rows are those the WHERE accepts. A scan whose path is a secondary
// index that holds every column the statement reads walks the index alone
// and never reads a table row; any other path goes through the general table
// scan. Rows are projected by the compiled projection and named by the
// plan's output names. No partial result is returned with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/planner/single_table_plan.h"
#include "txn/read_txn.h"

namespace roz::sql {

std::expected<QueryResult, SqlError> execute_single_table(const SingleTablePlan& plan, txn::ReadTxn& txn);

// The coerced key values of a point read; none when no key can equal them.
std::expected<std::optional<std::vector<Value>>, SqlError> build_lookup_key(std::span<const KeySource> sources,
                                                                             const TableSchema& table);

// Applies a compiled projection to one table-wide row.
std::expected<Row, SqlError> project_compiled(const Projection& projection, Row row,
                                              const json::CancelFlag* cancel);

}  // namespace roz::sql
