// Direct projection: SELECT of columns, or of expressions over one row, from
// every row of one table with nothing else (no WHERE, ORDER BY, LIMIT,
// OFFSET, GROUP BY, HAVING, DISTINCT, join or table function), answered in
// one walk over the stored entries, each turned straight into its output row
// by the entry projection (entry_projection.h). No row of the whole table is
// built and the pipeline is not run; rows come in primary-key order, as the
// general path gives them.
//
// In a read snapshot the walk goes depth first over the whole tree (a page
// reached twice is a corrupt database); inside the write transaction it
// reads the transaction's own pages. The token is tested before and after
// the walk and polled during it; an error drops every row collected.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace roz::sql {

// None when the statement does not have the shape.
std::expected<std::optional<QueryResult>, SqlError> execute_direct_projection(txn::ReadTxn& txn,
                                                                              const SelectStmt& stmt,
                                                                              const TableSchema& table);
std::expected<std::optional<QueryResult>, SqlError> execute_direct_projection(txn::WriteTxn& txn,
                                                                              const SelectStmt& stmt,
                                                                              const TableSchema& table);

}  // namespace roz::sql
