#include "sql/executor/dml/counter_update.h"

#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/eval/binary_ops.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/schema/stored_row.h"
#include "sql/types/coerce.h"

namespace roz::sql {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::unexpected<SqlError> truncated() { return std::unexpected(SqlError::invalid_value("truncated column data")); }

// Re-encodes a value written before the table's current layout.
std::expected<void, SqlError> upgrade_stored_row(const TableSchema& table, Bytes key, std::vector<std::uint8_t>& stored,
                                                 const json::CancelFlag* cancel) {
  if (stored.size() >= 2) {
    ROZ_EX_TRY(header, read_row_header(stored));
    if (header.column_count >= table.physical_width()) return {};
  }
  ROZ_EX_TRY(row, decode_table_row(table, key, stored, cancel));
  std::vector<Value> slots;
  std::vector<std::uint8_t> upgraded;
  ROZ_EX_CHECK(encode_row_value(table, row, slots, upgraded));
  stored = std::move(upgraded);
  return {};
}

// Where one slot's cell is: none for NULL or a slot the value does not hold.
std::expected<std::optional<CellExtent>, SqlError> find_cell(Bytes stored, std::size_t slot) {
  if (stored.size() < 2) return truncated();
  ROZ_EX_TRY(header, read_row_header(stored));
  if (slot >= header.column_count || row_bitmap_is_null(stored, slot)) return std::optional<CellExtent>();
  std::size_t at = header.cells_start;
  for (std::size_t i = 0;; ++i) {
    if (row_bitmap_is_null(stored, i)) continue;
    if (at >= stored.size()) return truncated();
    auto cell = read_column_value(stored, at, header.compact);
    if (!cell) return truncated();
    if (i == slot) return std::optional<CellExtent>(*cell);
    at = cell->payload_end;
  }
}

std::expected<Value, SqlError> counted(const TableSchema& table, const CounterUpdate& counter, const Value& old,
                                       std::span<const Value> excluded, const json::CancelFlag* cancel) {
  if (counter.excluded && *counter.excluded >= excluded.size()) {
    return std::unexpected(SqlError::internal_fault("a counter reads beyond the proposed row"));
  }
  const Value* proposed = counter.excluded ? &excluded[*counter.excluded] : nullptr;
  const bool integer_delta = proposed == nullptr || proposed->kind() == ValueKind::Integer;
  if (old.kind() == ValueKind::Integer && integer_delta) {
    const std::int64_t delta = proposed == nullptr ? counter.delta : proposed->as_integer();
    std::int64_t out = 0;
    const bool overflow = counter.subtract ? __builtin_sub_overflow(old.as_integer(), delta, &out)
                                           : __builtin_add_overflow(old.as_integer(), delta, &out);
    if (overflow) return std::unexpected(SqlError::integer_overflow());
    return Value::integer(out);
  }
  ROZ_EX_TRY(v, eval_binary_op(old, counter.subtract ? BinOp::Sub : BinOp::Add,
                               proposed == nullptr ? Value::integer(counter.delta) : *proposed, cancel));
  const ColumnDef& column = table.columns()[counter.column];
  return coerce_to_column_type(std::move(v), column.data_type, table.strict);
}

// Replaces one slot by re-encoding the whole value.
std::expected<void, SqlError> rewrite_slot(std::vector<std::uint8_t>& stored, std::size_t slot, Value value) {
  ROZ_EX_TRY(values, decode_full_row(stored));
  if (slot >= values.size()) values.resize(slot + 1, Value::null());
  values[slot] = std::move(value);
  std::vector<std::uint8_t> out;
  ROZ_EX_CHECK(encode_row(values, out));
  stored = std::move(out);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SqlError> apply_counter_updates(const TableSchema& table,
                                                                        std::span<const std::uint8_t> key,
                                                                        std::vector<std::uint8_t> stored,
                                                                        std::span<const CounterUpdate> counters,
                                                                        std::span<const Value> excluded,
                                                                        const json::CancelFlag* cancel,
                                                                        std::optional<RowChange>* capture) {
  ROZ_EX_CHECK(upgrade_stored_row(table, key, stored, cancel));
  Row old_row;
  if (capture != nullptr) {
    ROZ_EX_TRY(decoded, decode_table_row(table, key, stored, cancel));
    old_row = std::move(decoded);
  }
  const ColumnDef* null_in_not_null = nullptr;
  for (const CounterUpdate& counter : counters) {
    ROZ_EX_TRY(cell, find_cell(stored, counter.slot));
    if (!cell) continue;
    ROZ_EX_TRY(old, decode_column_value(cell->tag, cell->payload(stored)));
    ROZ_EX_TRY(value, counted(table, counter, old, excluded, cancel));
    const ColumnDef& column = table.columns()[counter.column];
    if (value.is_null() && !column.nullable && null_in_not_null == nullptr) null_in_not_null = &column;
    if (cell->tag == kTagInteger && value.kind() == ValueKind::Integer &&
        cell->payload_end - cell->payload_start == cell_payload_size(value)) {
      write_cell_payload(value, std::span(stored).subspan(cell->payload_start, cell->payload_end - cell->payload_start));
    } else {
      ROZ_EX_CHECK(rewrite_slot(stored, counter.slot, std::move(value)));
    }
  }
  if (null_in_not_null != nullptr) return std::unexpected(SqlError::not_null_violation(null_in_not_null->name));
  if (stored.size() > kMaxEncodedRowBytes) {
    return std::unexpected(SqlError::row_too_large(stored.size(), kMaxEncodedRowBytes));
  }
  if (capture != nullptr) {
    ROZ_EX_TRY(new_row, decode_table_row(table, key, stored, cancel));
    capture->emplace(std::move(old_row), std::move(new_row));
  }
  return stored;
}

}  // namespace roz::sql
