// INSERT target columns and source rows: the parts of building full-width
// rows that do not depend on one row's constraints.
//
// The target list holds one column index per value of a source row, in
// source order; a column named twice keeps the later value. Names match
// without regard to ASCII case. Every placed value is converted to its
// column's type (exactly, without casts, for a STRICT table); slots no
// target names keep what the caller put there. The subqueries of VALUES
// rows run once, before the first row is built.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/executor/cte_bindings.h"
#include "sql/executor/foreign_key/foreign_key_check.h"
#include "sql/schema/schema_cache.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/expr.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"
#include "txn/write_txn.h"

namespace roz::sql {

// Appends the index of the column called `name`; `ColumnNotFound` with the
// name as written.
std::expected<void, SqlError> push_column_position(std::span<const ColumnDef> columns, std::string_view name,
                                                   std::vector<std::size_t>& target_list);

// "INSERT ... SELECT column count mismatch: expected {}, got {}".
SqlError source_column_count_mismatch(std::size_t expected, std::size_t got);

// The width check of a SELECT source's result.
std::expected<void, SqlError> check_source_column_count(std::size_t result_columns, std::size_t expected);

// Converts and places one source row.
std::expected<void, SqlError> place_source_row(std::span<const Value> source_row, std::span<Value> full_row,
                                               std::span<const std::size_t> target_list, const TableSchema& table);

// VALUES rows with their subqueries evaluated, each once, before the first
// row is built, so that they read the table as the statement found it. An
// expression with a subquery under CASE or COALESCE is evaluated whole (its
// branches decide whether the subquery runs); in any other, each subquery
// is replaced by its result. None when no expression holds a subquery.
std::expected<std::optional<std::vector<std::vector<Expr>>>, SqlError> prepare_values_rows(
    const std::vector<std::vector<Expr>>& rows, txn::WriteTxn& txn, SchemaCache& schema,
    std::vector<DeferredFkCheck>* deferred_fk, const CteBindings& ctes, std::span<const Value> params);

}  // namespace roz::sql
