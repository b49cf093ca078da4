// CREATE TABLE: a statement's table definition becomes a stored table: its
// `TableSchema`, an empty row tree under the lower-cased name, one entry
// table per constraint index, the `_schema` row and the schema cache entry.
//
// The statement arrives converted (volatile calls, aggregates, a collation on
// an INTERVAL column and DEFAULT beside GENERATED were refused by the front
// end); CREATE TEMP TABLE has already been given its stored name by the
// connection. The checks run before anything is written; the writes go to
// the transaction in a fixed order and the cache changes last, so a failed
// statement leaves the cache as it was.
//
// Limits: at most 65535 columns, at most 32767 of them outside the primary
// key (a stored row holds every non-key column, the key lives in the B-tree
// key). A generation expression may name ordinary columns only: neither
// another generated column nor its own. A CHECK may name the table's own
// columns only, bare or qualified by the table's name.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/executor/execution_result.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/ddl.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_create_table(DdlContext& ctx, const CreateTableStmt& stmt);

// The catalog column of a declared column at `position`: the name
// lower-cased, the expressions deep copies beside their texts.
ColumnDef column_def_from_declaration(const ColumnSpec& declared, std::uint16_t position);

// `GeneratedColumnReference` naming the first generated column whose
// expression names another generated column, or itself.
std::expected<void, SqlError> check_generated_column_refs(std::span<const ColumnDef> columns);

// `ColumnNotFound` for the first column reference of a CHECK that is no
// column of `columns`, or is qualified by another name than `table` (a
// TEMP table's stored name qualifies as the user's name).
std::expected<void, SqlError> check_constraint_column_refs(const Expr& check, std::string_view table,
                                                           std::span<const ColumnDef> columns);

// Appends the lower-cased column name of every plain and qualified column
// reference of the expression, depth first, subqueries included; names may
// repeat.
void collect_column_refs(const Expr& expr, std::vector<std::string>& out);

// Creates `_schema` unless the transaction has it.
std::expected<void, SqlError> ensure_schema_table(txn::WriteTxn& txn);

}  // namespace roz::sql
