// CREATE INDEX: a secondary index of any kind (B-tree, GIN, full-text, ANN)
// added to an existing table and filled from the rows it holds now, inside
// the write transaction.
//
// The table's definition is read from its `_schema` row, not from the cache,
// so that the stored record is what grows. The index's entries live in its
// own hidden tree "__idx_{table}_{index}"; an ANN index gets an empty one
// (its structure is built by the ANN query path). Index names are scoped to
// their table and stored lower-cased. The definition is appended and stored,
// and the cache updated, only after the fill succeeded.
#pragma once

#include <expected>
#include <string>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_create_index(DdlContext& ctx, const CreateIndexStmt& stmt);

// The index definition of the statement on `table`, named `name` (already
// lower-cased): its keys, ANN filter columns, predicate, kind and
// uniqueness. Refusals: `ColumnNotFound`, and `Unsupported` "expression
// index keys require BINARY collation", "cannot CREATE INDEX on VIRTUAL
// generated column '{}'", "collations are not supported by type {}",
// "WITH (filters = ...) is only valid for USING ann indexes", "ANN filter
// column '{}' cannot also be the indexed vector column", "ANN filter column
// '{}' cannot be a VIRTUAL generated column". Kind and type checks are the
// key plan's.
std::expected<IndexDef, SqlError> build_index_def(const CreateIndexStmt& stmt, const TableSchema& table,
                                                  std::string name);

// The table's `_schema` record, decoded; `TableNotFound` with `shown` when
// there is none (or no `_schema` at all).
std::expected<TableSchema, SqlError> read_table_record(txn::WriteTxn& txn, const std::string& key,
                                                       const std::string& shown);

}  // namespace roz::sql
