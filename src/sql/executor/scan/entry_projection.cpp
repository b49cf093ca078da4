#include "sql/executor/scan/entry_projection.h"

#include <utility>

#include "platform/bytes.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/schema/stored_row.h"

namespace roz::sql {
namespace {

using Plan = EntryProjectionPlan;

// The whole row in one pass: the key value, then every stored column in
// stored order. None when the row holds another number of columns.
std::expected<std::optional<Row>, SqlError> sequential_row(const TableSchema& table, Bytes key, Bytes value) {
  ROZ_EX_TRY(header, read_row_header(value));
  if (header.column_count + 1 != table.columns().size()) return std::optional<Row>();
  Row row(table.columns().size());
  ROZ_EX_TRY(first, decode_key_value(key));
  row[0] = std::move(first.value);
  std::size_t cursor = header.cells_start;
  for (std::size_t i = 0; i < header.column_count; ++i) {
    if (row_bitmap_is_null(value, i)) continue;
    ROZ_EX_TRY(cell, read_column_value(value, cursor, header.compact));
    cursor = cell.payload_end;
    ROZ_EX_TRY(decoded, decode_column_value(cell.tag, cell.payload(value)));
    row[i + 1] = std::move(decoded);
  }
  return std::optional<Row>(std::move(row));
}

// The stored values at their fixed offsets, into `row`; false when the row
// does not have the layout the offsets assume.
std::expected<bool, SqlError> read_fixed(const Plan::FixedLayout& layout, bool append, Bytes value, Row& row) {
  if (value.size() < layout.values_start || platform::load_le<std::uint16_t>(value) != layout.header) return false;
  for (std::size_t b = 0; b < layout.null_mask.size(); ++b) {
    if ((layout.null_mask[b] & value[2 + b]) != 0) return false;
  }
  for (const Plan::FixedSlot& slot : layout.slots) {
    const std::size_t at = layout.values_start + slot.offset;
    if (at >= value.size() || value[at] != slot.tag) return false;
    std::size_t start = at + 1;
    std::size_t length = slot.width;
    if (length == 0) {
      if (value.size() - start < 4) return false;
      length = platform::load_le<std::uint32_t>(value, start);
      start += 4;
    }
    if (value.size() - start < length) return false;
    ROZ_EX_TRY(decoded, decode_column_value(slot.tag, value.subspan(start, length)));
    if (append) {
      row.push_back(std::move(decoded));
    } else {
      row[slot.output] = std::move(decoded);
    }
  }
  return true;
}

std::expected<Row, SqlError> direct_columns(const Plan::ColumnList& list, Bytes key, Bytes value) {
  std::optional<Value> key_value;
  if (list.key_mode == Plan::KeyMode::KeyAt) {
    if (list.integer_key) {
      ROZ_EX_TRY(integer, decode_integer_key(key));
      key_value = Value::integer(integer);
    } else {
      ROZ_EX_TRY(decoded, decode_key_value(key));
      key_value = std::move(decoded.value);
    }
  }
  Row row;
  if (list.fixed) {
    if (list.key_first) {
      row.reserve(list.width);
      row.push_back(*key_value);
    } else {
      row.resize(list.width);
      if (key_value) row[list.key_output] = *key_value;
    }
    ROZ_EX_TRY(fixed, read_fixed(*list.fixed, list.key_first, value, row));
    if (fixed) return row;
  }
  // Slot by slot: NULLs, then the key, the stored columns the row holds and
  // the DEFAULT of those it is too old to hold.
  row.assign(list.width, Value());
  if (key_value) row[list.key_output] = std::move(*key_value);
  if (list.stored_slots.empty()) return row;
  ROZ_EX_CHECK(decode_row_columns(value, list.stored_slots, list.stored_outputs, row));
  ROZ_EX_TRY(header, read_row_header(value));
  for (std::size_t k = 0; k < list.stored_slots.size(); ++k) {
    if (list.stored_slots[k] >= header.column_count && list.stored_defaults[k]) {
      row[list.stored_outputs[k]] = *list.stored_defaults[k];
    }
  }
  return row;
}

std::expected<void, SqlError> decode_into(const std::optional<RowDecodePlan>& decoder, const TableSchema& table,
                                          Bytes key, Bytes value, Row& buffer, const json::CancelFlag* cancel) {
  if (decoder) return decoder->decode_row(key, value, buffer, cancel);
  return decode_table_row_into(table, key, value, buffer, cancel);
}

}  // namespace

std::expected<Row, SqlError> decode_projected_entry(const EntryProjectionPlan& plan, const TableSchema& table,
                                                    Bytes key, Bytes value, Row& buffer,
                                                    const json::CancelFlag* cancel) {
  if (const auto* all = std::get_if<Plan::AllColumns>(&plan.node)) {
    if (all->decoder) {
      ROZ_EX_CHECK(all->decoder->decode_row(key, value, buffer, cancel));
      return std::exchange(buffer, Row());
    }
    if (all->sequential) {
      ROZ_EX_TRY(row, sequential_row(table, key, value));
      if (row) return std::move(*row);
    }
    return decode_table_row(table, key, value, cancel);
  }
  if (const auto* list = std::get_if<Plan::ColumnList>(&plan.node)) {
    if (list->key_mode != Plan::KeyMode::ViaDecoder) return direct_columns(*list, key, value);
    ROZ_EX_CHECK(decode_into(list->decoder, table, key, value, buffer, cancel));
    return project_decoded_row(plan, buffer, cancel);
  }
  ROZ_EX_CHECK(decode_into(std::get<Plan::ExpressionList>(plan.node).decoder, table, key, value, buffer, cancel));
  return project_decoded_row(plan, buffer, cancel);
}

std::expected<Row, SqlError> project_decoded_row(const EntryProjectionPlan& plan, Row& buffer,
                                                 const json::CancelFlag* cancel) {
  ROZ_EX_CHECK(check_cancel(cancel));
  if (std::holds_alternative<Plan::AllColumns>(plan.node)) return std::exchange(buffer, Row());
  if (const auto* list = std::get_if<Plan::ExpressionList>(&plan.node)) {
    Row row;
    row.reserve(list->exprs.size());
    const EvalContext context = row_context(*list->resolver, buffer, cancel);
    for (const Expr& expr : list->exprs) {
      ROZ_EX_TRY(value, evaluate(expr, context));
      row.push_back(std::move(value));
    }
    return row;
  }
  const auto& columns = std::get<Plan::ColumnList>(plan.node);
  Row row;
  row.reserve(columns.decoded_positions.size());
  for (std::size_t p : columns.decoded_positions) {
    if (p >= buffer.size()) return std::unexpected(SqlError::internal_fault("decoded row shorter than its table"));
    row.push_back(columns.move_values ? std::exchange(buffer[p], Value()) : buffer[p]);
  }
  return row;
}

bool collect_projected_entry(ProjectedEntries& context, Bytes key, Bytes value) {
  auto row = decode_projected_entry(context.plan, context.table, key, value, context.buffer, context.cancel);
  if (!row) {
    context.error = std::move(row.error());
    return false;
  }
  context.rows.push_back(std::move(*row));
  return true;
}

}  // namespace roz::sql
