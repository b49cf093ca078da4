// The table-to-table copy: INSERT INTO t SELECT * FROM s between two tables
// of one shape, run without building rows. The source's B-tree is walked in
// key order inside the write transaction, each stored entry goes through the
// copy step (copy_step.h), which keeps its bytes or re-encodes them, and the
// accepted entries are written into the target in batches with the direct
// insert; a key already present is "duplicate primary key".
//
// Only a statement with nothing for the general INSERT road to do takes the
// copy: no ON CONFLICT, RETURNING or enclosing CTEs; a source query that is
// a plain read of a whole table (no WITH, WHERE, join, DISTINCT, grouping,
// ordering or limits) whose select list is * or the source's columns in
// order; source and target distinct tables (never views, materialised views
// or system tables) of compatible shape; a target without indexes, foreign
// keys, CHECKs or enabled triggers; and a column list that is empty or the
// target's columns in order. Any other statement is left to the general
// road with nothing done.
#pragma once

#include <expected>
#include <optional>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/execution_result.h"
#include "sql/schema/schema_cache.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "txn/write_txn.h"

namespace roz::sql {

// Whether two tables store rows the same way: column count, strict flag,
// key positions and value slots, and per column its type, collation and
// nullability (a nullable source column never feeds a NOT NULL target
// one); no generated column, DEFAULT or dropped slot on either side.
bool tables_copy_compatible(const TableSchema& source, const TableSchema& target);

// The number of rows copied, or none when the statement does not qualify.
std::expected<std::optional<ExecutionResult>, SqlError> try_table_copy(txn::WriteTxn& txn, SchemaCache& schema,
                                                                       const InsertStmt& stmt, const CteBindings& ctes);

}  // namespace roz::sql
