// DROP TABLE and TRUNCATE.
//
// DROP TABLE removes a table with everything stored for it: its row tree,
// the entry tables of its indexes, its persisted ANN segment, its triggers'
// `_triggers` rows, its `_schema` row, and its schema and triggers in the
// cache (changed last, after every write succeeded). TRUNCATE empties tables
// and their index entry tables and keeps every definition. Both refuse while
// a table that stays references one that goes through a foreign key; a
// self-reference never blocks. Neither looks at views whose SQL reads the
// table.
//
// A materialised view's name is refused by DROP TABLE (its record would be
// left pointing at no table); DROP MATERIALIZED VIEW removes both.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_drop_table(DdlContext& ctx, const DropTableStmt& stmt);

// Removes a stored table (what DROP TABLE removes, under the name its schema
// records); refused while another table's foreign key references it, unless
// that table is one of `dropped_with` (stored names going in the same run).
std::expected<void, SqlError> drop_stored_table(DdlContext& ctx, const TableSchema& table,
                                                std::span<const std::string> dropped_with = {});

// The rows affected are the entries removed from the tables' own row trees.
std::expected<ExecutionResult, SqlError> execute_truncate(DdlContext& ctx, const TruncateStmt& stmt);

// Deletes the table's `_schema` row (the name lower-cased); a missing
// `_schema` is `TableNotFound` with the name as given.
std::expected<void, SqlError> delete_schema_row(txn::WriteTxn& txn, std::string_view table);

// Deletes the trigger's `_triggers` row (the name lower-cased), creating
// `_triggers` first when it is missing.
std::expected<void, SqlError> delete_trigger_row(txn::WriteTxn& txn, std::string_view trigger);

}  // namespace roz::sql
