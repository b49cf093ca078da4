#include "sql/executor/write/row_assembly.h"

#include <algorithm>

#include "sql/encoding/row_format.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/types/cast.h"
#include "sql/types/coerce.h"

namespace roz::sql {

namespace {

std::expected<Value, SqlError> computed_value(const TableSchema& table, const ColumnDef& column,
                                              std::span<const Value> row, const json::CancelFlag* cancel) {
  if (column.generated_expr == nullptr) {
    return std::unexpected(SqlError::internal_fault("a generated column without its expression"));
  }
  const auto resolver = table.resolver();
  ROZ_EX_TRY(value, evaluate(*column.generated_expr, row_context(*resolver, row, cancel)));
  return coerce_to_column_type(std::move(value), column.data_type, table.strict);
}

std::unexpected<SqlError> outside_row() {
  return std::unexpected(SqlError::internal_fault("a column position outside the row"));
}

}  // namespace

std::expected<Value, SqlError> fit_written_value(const Expr& source, Value value, const ColumnDef& column,
                                                 bool strict) {
  if (untyped_text_literal(source) && takes_untyped_text(column.data_type.kind)) {
    return cast_untyped_text(value, column.data_type);
  }
  return coerce_to_column_type(std::move(value), column.data_type, strict);
}

std::expected<void, SqlError> encode_row_value(const TableSchema& table, std::span<const Value> row,
                                               std::vector<Value>& slots, std::vector<std::uint8_t>& out) {
  slots.assign(table.physical_width(), Value::null());
  const auto& columns = table.value_columns();
  const auto& slot_of = table.value_column_slots();
  for (std::size_t i = 0; i < std::min(columns.size(), slot_of.size()); ++i) {
    const ColumnDef& c = table.columns()[columns[i]];
    if (c.generated_kind == GeneratedKind::Virtual) continue;
    if (c.position >= row.size() || slot_of[i] >= slots.size()) return outside_row();
    slots[slot_of[i]] = row[c.position];
  }
  return encode_row(slots, out);
}

void restore_row_from_parts(const TableSchema& table, std::span<const Value> key_values, std::span<Value> value_slots,
                            std::span<Value> row) {
  const auto& key = table.key_positions();
  for (std::size_t i = 0; i < std::min(key_values.size(), key.size()); ++i) {
    if (key[i] < row.size()) row[key[i]] = key_values[i];
  }
  const auto& columns = table.value_columns();
  const auto& slot_of = table.value_column_slots();
  for (std::size_t i = 0; i < std::min(columns.size(), slot_of.size()); ++i) {
    const std::size_t position = columns[i];
    if (table.columns()[position].generated_kind == GeneratedKind::Virtual) continue;
    if (position < row.size() && slot_of[i] < value_slots.size()) {
      row[position] = std::exchange(value_slots[slot_of[i]], Value::null());
    }
  }
}

std::expected<void, SqlError> compute_generated_columns(const TableSchema& table,
                                                        std::span<const std::size_t> positions, std::span<Value> row,
                                                        const json::CancelFlag* cancel) {
  for (const std::size_t p : positions) {
    if (p >= row.size() || p >= table.columns().size()) return outside_row();
    ROZ_EX_TRY(value, computed_value(table, table.columns()[p], row, cancel));
    row[p] = std::move(value);
  }
  return {};
}

std::expected<Row, SqlError> compute_updated_row(const TableSchema& table, std::span<const Assignment> assignments,
                                                 std::span<const Value> old_row, const json::CancelFlag* cancel,
                                                 const SlotSource* slots) {
  if (old_row.size() < table.columns().size()) return outside_row();
  Row updated(old_row.begin(), old_row.end());
  const auto resolver = table.resolver();
  const EvalContext old_context = row_context(*resolver, old_row, cancel);
  for (const Assignment& a : assignments) {
    const auto position = table.find_column(a.column);
    if (!position) return std::unexpected(SqlError::column_not_found(a.column));
    const ColumnDef& c = table.columns()[*position];
    if (c.generated_kind) return std::unexpected(SqlError::cannot_update_generated_column(c.name));
    ROZ_EX_TRY(value, evaluate(a.value, EvalFrame(old_context, slots)));
    if (!value.is_null()) {
      auto coerced = fit_written_value(a.value, std::move(value), c, table.strict);
      if (!coerced) return std::unexpected(std::move(coerced.error()));
      value = std::move(*coerced);
    }
    updated[c.position] = std::move(value);
  }
  for (const ColumnDef& c : table.columns()) {
    if (!c.generated_kind) continue;
    ROZ_EX_TRY(value, computed_value(table, c, updated, cancel));
    updated[c.position] = std::move(value);
  }
  return updated;
}

}  // namespace roz::sql
