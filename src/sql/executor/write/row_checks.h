// The row-level checks of the write path that every row change shares: the
// truth of a condition (a DO UPDATE WHERE, a trigger WHEN), the CHECK rule,
// and NOT NULL.
//
// An INSERT checks NOT NULL for the whole row before the CHECKs; a changed
// row of an UPDATE goes column by column, a column's NOT NULL before its
// CHECK, then the table-level CHECKs.
//
// A condition holds unless it is NULL, BOOLEAN false or INTEGER 0. A CHECK
// fails only on INTEGER 0 or BOOLEAN false: NULL and every other value pass.
// Column CHECKs run first in column order, then the table-level CHECKs in
// declaration order; a failure names the constraint, else the column (for a
// column CHECK) or the CHECK's SQL text (for a table CHECK).
#pragma once

#include <expected>
#include <span>

#include "sql/eval/column_resolver.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

bool condition_holds(const Value& v);

// Whether the table has a table-level CHECK or a column CHECK.
bool has_check_constraints(const TableSchema& table);

std::expected<void, SqlError> check_row_constraints(const TableSchema& table, const ColumnResolver& resolver,
                                                    std::span<const Value> row, const json::CancelFlag* cancel);

// The checks of a changed row: per column in table order its NOT NULL, then
// its CHECK; then the table-level CHECKs.
std::expected<void, SqlError> check_changed_row(const TableSchema& table, std::span<const Value> row,
                                                const json::CancelFlag* cancel);

// The first column in table order that is NOT NULL and holds NULL.
std::expected<void, SqlError> check_row_not_null(const TableSchema& table, std::span<const Value> row);

}  // namespace roz::sql
