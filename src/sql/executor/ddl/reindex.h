// REINDEX: empties and refills the entry tables of existing secondary
// indexes from their tables' rows.
//
// Table by table (REINDEX, REINDEX DATABASE, REINDEX TABLE, or a bare name
// that names a table) it also brings every INTERVAL column, and every index
// key over one, onto the interval equality rule, stores the updated table
// definitions, and then builds the constraint indexes an older catalog lacks
// (a primary key over such a column needs its equality index), so REINDEX
// repairs a catalog written under older equality rules. REINDEX INDEX (or a
// bare name that names only an index) rebuilds that one index and rewrites
// no definition. A rebuilt ANN index drops its table's persisted segment.
//
// All or nothing: it runs under a savepoint of the write transaction and a
// snapshot of the schema cache, and any failure (a unique key no longer
// unique, rows equal under the primary key's rule: "primary key of '{}'
// under its declared collation", a cancellation) restores both.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/database.h"
#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_reindex(DdlContext& ctx, const ReindexTarget& target);

// Empties one index's entry table and fills it from the table's rows.
std::expected<void, SqlError> rebuild_index(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index);

// The tables of the cache, in name order, whose stored definition predates
// today's reading of untyped string constants (schema_format.h) and that
// have an index reading one anew (untyped_reading.h): their indexes were
// filled under the older meaning. The stored definitions are read from a
// snapshot taken only when some table has such an index.
std::expected<std::vector<std::string>, SqlError> tables_read_anew(core::Database& database, const SchemaCache& cache);

// Rebuilds those indexes of the named tables and stores each table's
// definition again (which records the reading). A rebuild that fails names
// its index: "index '{}' on table '{}' was built under an older reading of
// string constants and cannot be rebuilt: {}"; the caller rolls back the
// transaction and the cache.
std::expected<void, SqlError> rebuild_indexes_read_anew(txn::WriteTxn& txn, SchemaCache& cache,
                                                        std::span<const std::string> tables);

}  // namespace roz::sql
