#include "sql/schema/stored_row.h"

#include <string>

#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/eval/decode_plan.h"

namespace roz::sql {

namespace {

SqlError outside_table(std::size_t position) {
  return SqlError::internal_fault("stored row: column " + std::to_string(position) + " is outside the table");
}

}  // namespace

std::expected<std::size_t, SqlError> decode_stored_table_row(const TableSchema& table,
                                                             std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> value, Row& row) {
  const auto& columns = table.columns();
  const std::size_t n = columns.size();
  if (row.size() == n) {
    for (Value& v : row) v = Value::null();
  } else {
    // Default-constructed nulls: cheaper than assigning copies of one.
    row.clear();
    row.resize(n);
  }

  std::size_t offset = 0;
  for (std::size_t position : table.key_positions()) {
    const auto rest = key.subspan(offset);
    // An integer, the common key, is read without the general decoder's
    // value and result wrapping; its errors are the decoder's own.
    if (!rest.empty() && rest[0] == kTagInteger) {
      auto integer = decode_key_integer(rest.subspan(1));
      if (!integer) return std::unexpected(std::move(integer.error()));
      offset += 1 + integer->used;
      if (position >= n) return std::unexpected(outside_table(position));
      row[position] = Value::integer(integer->value);
      continue;
    }
    auto decoded = decode_key_value(rest);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    offset += decoded->used;
    if (position >= n) return std::unexpected(outside_table(position));
    row[position] = std::move(decoded->value);
  }

  auto header = read_row_header(value);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto& slots = table.physical_to_logical();
  std::size_t cursor = header->cells_start;
  for (std::size_t i = 0; i < header->column_count; ++i) {
    if (row_bitmap_is_null(value, i)) continue;
    auto cell = read_column_value(value, cursor, header->compact);
    if (!cell) return std::unexpected(std::move(cell.error()));
    cursor = cell->payload_end;
    if (i >= slots.size() || slots[i] == kDroppedSlot) continue;
    if (slots[i] >= n) return std::unexpected(outside_table(slots[i]));
    auto decoded = decode_column_value(cell->tag, cell->payload(value));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    row[slots[i]] = std::move(*decoded);
  }
  return header->column_count;
}

std::expected<void, SqlError> decode_table_row_into(const TableSchema& table, std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> value, Row& row,
                                                    const json::CancelFlag* cancel) {
  auto stored = decode_stored_table_row(table, key, value, row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const auto& columns = table.columns();
  const std::size_t n = columns.size();
  const auto& slots = table.physical_to_logical();
  for (std::size_t slot = *stored; slot < slots.size(); ++slot) {
    const std::size_t position = slots[slot];
    if (position == kDroppedSlot) continue;
    if (position >= n) return std::unexpected(outside_table(position));
    const ColumnDef& column = columns[position];
    if (!column.default_expr) continue;
    auto v = eval_column_default(*column.default_expr, column.data_type, column.nullable, column.name, table.strict,
                                 cancel);
    if (!v) return std::unexpected(std::move(v.error()));
    row[position] = std::move(*v);
  }

  if (!table.has_virtual_columns()) return {};
  const auto resolver = table.resolver();
  for (std::size_t position = 0; position < n; ++position) {
    const ColumnDef& column = columns[position];
    if (column.generated_kind != GeneratedKind::Virtual) continue;
    if (!column.generated_expr) {
      return std::unexpected(SqlError::internal_fault("stored row: VIRTUAL column without its expression"));
    }
    auto v = eval_compiled_generated(ColumnExprPattern{}, *column.generated_expr, row, *resolver, cancel);
    if (!v) return std::unexpected(std::move(v.error()));
    auto fitted = fit_virtual_value(std::move(*v), position, column.data_type, column.nullable, table.strict);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    row[position] = std::move(*fitted);
  }
  return {};
}

std::expected<Row, SqlError> decode_table_row(const TableSchema& table, std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> value, const json::CancelFlag* cancel) {
  Row row;
  row.reserve(table.columns().size());
  if (auto ok = decode_table_row_into(table, key, value, row, cancel); !ok) return std::unexpected(std::move(ok.error()));
  return row;
}

}  // namespace roz::sql
