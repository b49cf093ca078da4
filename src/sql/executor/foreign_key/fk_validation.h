// Checking a table's stored rows against foreign keys that start to apply
// to them (ALTER TABLE ADD COLUMN ... REFERENCES; REFRESH MATERIALIZED VIEW
// for the tables that reference the view).
//
// The table is read through the write transaction in batches of at most 256
// rows, key and value copied, each batch collected before its rows are
// checked: the checks read other tables, and the walk restarts from the
// last key of the previous batch instead of keeping a cursor open across
// them. So no more than 256 rows are held at a time, whatever the table's
// size. A row with a NULL in a referencing column passes; a DEFERRABLE
// INITIALLY DEFERRED key queues its check for the commit. Nothing is
// written by the walk itself.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/ddl/ddl_context.h"
#include "sql/schema/table_schema.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

inline constexpr std::size_t kFkValidationBatch = 256;

// Checks every row of `table`, as the cache holds it, against each of
// `foreign_keys` (records of the table's own `foreign_keys`) in order; the first error is returned: a violation, a
// decode error, the cancellation, a storage or read-budget error.
std::expected<void, SqlError> validate_rows_against_fks(DdlContext& ctx, const TableSchema& table,
                                                        std::span<const ForeignKeyConstraint* const> foreign_keys);

// Checks every stored row of `table` (the definition with the column at
// `position` added, which rows stored before read as its DEFAULT) against
// that column's NOT NULL and CHECK: NotNullViolation "column '{}' of table
// '{}' contains null values", CheckViolation "check constraint '{}' of
// table '{}' is violated by some row". Nothing is written.
std::expected<void, SqlError> validate_rows_for_added_column(DdlContext& ctx, const TableSchema& table,
                                                             std::uint16_t position);

}  // namespace roz::sql
