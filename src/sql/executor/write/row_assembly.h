// Row assembly for the write path: between the logical row (one value per
// column position, what constraints, triggers and indexes see) and the
// stored row (the primary-key values in the B-tree key, the other columns
// in their physical slots of the value), and the computed columns of a new
// row.
//
// A VIRTUAL generated column has a slot in no stored row: its value is never
// written and is computed when something needs it. Dropped columns leave
// slots that stay NULL. Every evaluation here runs in the table's own
// context (its column resolver, the row, the statement's cancellation flag,
// no parameters) and coerces its result to the column's type under the
// table's strict flag.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/eval/eval_context.h"
#include "sql/json/cancel_poll.h"
#include "sql/schema/table_schema.h"
#include "sql/stmt/dml.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// The value `source` gave, as a column of the table stores it: an untyped
// string constant reads as an INTEGER, REAL, JSON or JSONB column's type
// (the cast's error when it does not read); anything else is coerced under
// the table's strict flag. NULL stays NULL.
std::expected<Value, SqlError> fit_written_value(const Expr& source, Value value, const ColumnDef& column,
                                                 bool strict);

// The stored value part of a logical row, encoded into `out` (cleared
// first); `slots` is a caller-owned list reused between rows.
std::expected<void, SqlError> encode_row_value(const TableSchema& table, std::span<const Value> row,
                                               std::vector<Value>& slots, std::vector<std::uint8_t>& out);

// Puts the parts an INSERT split the row into back into `row`: copies of the
// key values, the value slots moved out (they are left NULL). VIRTUAL
// columns keep what the row held.
void restore_row_from_parts(const TableSchema& table, std::span<const Value> key_values, std::span<Value> value_slots,
                            std::span<Value> row);

// Computes the listed generated columns into `row`, in the order given, each
// seeing the ones before it.
std::expected<void, SqlError> compute_generated_columns(const TableSchema& table,
                                                        std::span<const std::size_t> positions, std::span<Value> row,
                                                        const json::CancelFlag* cancel);

// The new row of an UPDATE: every SET expression is evaluated against the
// old row (never the partly updated one), a later assignment to a column
// overwriting an earlier one, then every generated column is computed over
// the new row. A name the table lacks is `ColumnNotFound`; a generated
// target is `CannotUpdateGeneratedColumn`. `slots` computes the hoisted
// subqueries of the SET expressions, when they have some.
std::expected<Row, SqlError> compute_updated_row(const TableSchema& table, std::span<const Assignment> assignments,
                                                 std::span<const Value> old_row, const json::CancelFlag* cancel,
                                                 const SlotSource* slots = nullptr);

}  // namespace roz::sql
