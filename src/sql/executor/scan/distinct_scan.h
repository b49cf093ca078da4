// The DISTINCT table scan: SELECT DISTINCT of plain columns of one table,
// with LIMIT and OFFSET, answered in a read snapshot by one walk over the
// stored entries, building each row from the selected columns only and
// keeping the first row of every distinct combination (compared under the
// output collations), in primary-key order. A column a row stored before
// it existed lacks reads the column's DEFAULT. Any other shape (WHERE,
// GROUP BY, HAVING, ORDER BY, joins, expressions, VIRTUAL columns, a
// DEFAULT that is not a constant) declines, and the general path answers
// the same.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/query_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/query.h"
#include "txn/read_txn.h"

namespace roz::sql {

// None when the statement does not have the shape.
std::expected<std::optional<QueryResult>, SqlError> execute_distinct_scan(txn::ReadTxn& txn, const SelectStmt& stmt,
                                                                          const TableSchema& table);

}  // namespace roz::sql
