#include "sql/executor/dml/copy_step.h"

#include "buffer/btree.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/stored_row.h"
#include "sql/types/coerce.h"

namespace roz::sql {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool key_fits(const CopyContext& c, Bytes key) {
  std::size_t used = 0;
  for (std::size_t position : c.target.key_positions()) {
    auto decoded = decode_key_value(key.subspan(used));
    if (!decoded) return false;
    const ColumnDef& column = c.target.columns()[position];
    const Value& v = decoded->value;
    const bool fits = v.is_null() ? column.nullable
                      : v.kind() == ValueKind::Vector
                          ? column.data_type.kind == ValueKind::Vector && v.as_vector().size() == column.data_type.dim
                          : v.kind() == column.data_type.kind;
    if (!fits) return false;
    used += decoded->used;
  }
  return used == key.size();
}

// Whether the stored value's slots are valid for the target as they are;
// an error for bytes no row can hold.
std::expected<bool, SqlError> value_fits(const CopyContext& c, Bytes value) {
  ROZ_EX_TRY(header, read_row_header(value));
  if (header.column_count != c.plan.size()) return false;
  std::size_t at = header.cells_start;
  for (std::size_t i = 0; i < c.plan.size(); ++i) {
    if (row_bitmap_is_null(value, i)) {
      if (!c.plan[i].nullable) return false;
      continue;
    }
    ROZ_EX_TRY(cell, read_column_value(value, at, header.compact));
    at = cell.payload_end;
    const ValueKind kind = c.plan[i].data_type.kind;
    if (kind == ValueKind::Array || kind == ValueKind::Vector || cell.tag != value_tag(kind)) return false;
    ROZ_EX_CHECK(decode_column_ref(cell.tag, cell.payload(value)));
  }
  return true;
}

std::expected<void, SqlError> reencode(CopyContext& c, Bytes key, Bytes value) {
  ROZ_EX_CHECK(decode_table_row_into(c.source, key, value, c.row, c.cancel));
  if (c.row.size() < c.target.columns().size()) {
    return std::unexpected(SqlError::internal_fault("a copied row narrower than its target"));
  }
  for (const ColumnDef& column : c.target.columns()) {
    Value& slot = c.row[column.position];
    ROZ_EX_TRY(converted, coerce_to_column_type(std::exchange(slot, Value::null()), column.data_type, c.target.strict));
    if (converted.is_null() && !column.nullable) return std::unexpected(SqlError::not_null_violation(column.name));
    slot = std::move(converted);
  }
  c.key_bytes.clear();
  for (std::size_t position : c.target.key_positions()) {
    ROZ_EX_CHECK(encode_stored_key_value(c.row[position], c.key_bytes));
  }
  if (c.key_bytes.size() > buffer::btree::kMaxKeyLength) {
    return std::unexpected(SqlError::key_too_large(c.key_bytes.size(), buffer::btree::kMaxKeyLength));
  }
  c.stored_values.assign(c.target.physical_width(), Value::null());
  const auto& columns = c.target.value_columns();
  const auto& slots = c.target.value_column_slots();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    c.stored_values[slots[i]] = std::exchange(c.row[columns[i]], Value::null());
  }
  ROZ_EX_CHECK(encode_row(c.stored_values, c.row_bytes));
  if (c.row_bytes.size() > kMaxEncodedRowBytes) {
    return std::unexpected(SqlError::row_too_large(c.row_bytes.size(), kMaxEncodedRowBytes));
  }
  c.batch.push(c.key_bytes, c.row_bytes);
  return {};
}

}  // namespace

CopyColumnPlan copy_column_plan(std::span<const std::size_t> value_positions, const TableSchema& target) {
  CopyColumnPlan plan;
  plan.reserve(value_positions.size());
  for (std::size_t p : value_positions) plan.push_back({target.columns()[p].data_type, target.columns()[p].nullable});
  return plan;
}

void CopyBatch::push(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  bytes.insert(bytes.end(), key.begin(), key.end());
  const std::size_t key_end = bytes.size();
  bytes.insert(bytes.end(), value.begin(), value.end());
  entries.emplace_back(key_end, bytes.size());
}

std::span<const std::uint8_t> CopyBatch::key(std::size_t i) const {
  const std::size_t start = i == 0 ? 0 : entries[i - 1].second;
  return std::span(bytes).subspan(start, entries[i].first - start);
}

std::span<const std::uint8_t> CopyBatch::value(std::size_t i) const {
  return std::span(bytes).subspan(entries[i].first, entries[i].second - entries[i].first);
}

void CopyBatch::clear() {
  bytes.clear();
  entries.clear();
}

bool copy_source_row(CopyContext& context, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  auto record = [&](SqlError error) {
    context.error = std::move(error);
    return false;
  };
  auto fits = value_fits(context, value);
  if (!fits) return record(std::move(fits.error()));
  if (*fits && key_fits(context, key)) {
    context.batch.push(key, value);
  } else if (auto done = reencode(context, key, value); !done) {
    return record(std::move(done.error()));
  }
  if (!context.batch.full()) return true;
  context.batch.resume_key.assign(key.begin(), key.end());
  return false;
}

}  // namespace roz::sql
