// ALTER TABLE: one action on one existing table, inside the write
// transaction: add, drop or rename a column, rename the table, enable or
// disable one trigger or all of a table's triggers.
//
// No action rewrites stored rows: a new column takes a new physical slot
// behind all existing ones (old rows read its DEFAULT or NULL), and a
// dropped column leaves its slot as a tombstone. Every column and rename
// action builds a complete new `TableSchema`, writes it to `_schema` and
// only then installs it in the cache; the persisted ANN segment of the
// table is dropped first (the next ANN query rebuilds it). `_schema` itself
// cannot be altered, nor a materialised view's table (its shape is its
// query's). The trigger actions act only on triggers of the named
// table.
#pragma once

#include <expected>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

// The statement's entry from the dispatch: creates `_schema` when the
// database never had one, then runs the action.
std::expected<ExecutionResult, SqlError> execute_alter_table_entry(DdlContext& ctx, const AlterTableStmt& stmt);

std::expected<ExecutionResult, SqlError> execute_alter_table(DdlContext& ctx, const AlterTableStmt& stmt);

}  // namespace roz::sql
