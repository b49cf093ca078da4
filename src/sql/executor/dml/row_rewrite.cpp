#include "sql/executor/dml/row_rewrite.h"

#include <algorithm>
#include <cstring>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/schema/stored_row.h"

namespace roz::sql {

namespace {

bool patchable(const ColumnDef& column) {
  if (column.nullable || !is_fixed_width_tag(value_tag(column.data_type.kind))) return false;
  if (!column.default_expr) return true;
  const auto* literal = column.default_expr->get_if<Expr::Literal>();
  return literal != nullptr && literal->value.kind() == column.data_type.kind;
}

std::optional<std::uint16_t> slot_of(const TableSchema& table, std::size_t position) {
  const auto& values = table.value_columns();
  const auto at = std::find(values.begin(), values.end(), position);
  const auto i = static_cast<std::size_t>(at - values.begin());
  if (at == values.end() || i >= table.value_column_slots().size()) return std::nullopt;
  return table.value_column_slots()[i];
}

}  // namespace

std::optional<RowRewrite> RowRewrite::plan(const TableSchema& table, std::span<const Assignment> assignments,
                                           const json::CancelFlag* cancel) {
  if (table.has_virtual_columns()) return std::nullopt;
  RowRewrite rewrite(table, cancel);
  rewrite.assignments_ = assignments;
  std::vector<std::size_t> assigned;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const Assignment& a = assignments[i];
    const auto position = table.find_column(a.column);
    if (!position || table.columns()[*position].generated_kind) return std::nullopt;
    const auto slot = slot_of(table, *position);
    if (!slot) return std::nullopt;  // a key column
    rewrite.assigned_.push_back({&a.value, &table.columns()[*position], *slot, i, *position});
    assigned.push_back(*position);
  }
  auto reads = plan_assignment_reads(table, assignments, assigned);
  if (!reads) return std::nullopt;
  auto generated = plan_stored_generated_columns(table, assigned);
  if (!generated) return std::nullopt;
  rewrite.reads_ = std::move(*reads);
  rewrite.generated_ = std::move(*generated);
  for (const ColumnDef& c : table.columns()) {
    const bool written = c.generated_kind == GeneratedKind::Stored ||
                         std::find(assigned.begin(), assigned.end(), c.position) != assigned.end();
    if (written) rewrite.written_.push_back({c.position, *slot_of(table, c.position)});
  }
  const auto& keys = table.key_positions();
  rewrite.integer_key_ = keys.size() == 1 && table.columns()[keys[0]].data_type.kind == ValueKind::Integer;
  rewrite.resolver_ = table.resolver();
  rewrite.scratch_.assign(table.columns().size(), Value::null());
  return rewrite;
}

void RowRewrite::rebind(const TableSchema& table, std::span<const Assignment> assignments,
                        const json::CancelFlag* cancel) {
  cancel_ = cancel;
  violation_.reset();
  assignments_ = assignments;
  // Positions only: the pointers may name the replaced definition.
  for (Assigned& a : assigned_) {
    a.column = &table.columns()[a.position];
    a.expr = &assignments[a.item].value;
  }
  for (GeneratedColumnStep& step : generated_.steps) step.expr = table.columns()[step.position].generated_expr.get();
  table_ = &table;
  resolver_ = table.resolver();
}

bool RowRewrite::columns_patchable_in_place() const {
  return std::all_of(written_.begin(), written_.end(),
                     [&](const ColumnSlot& c) { return patchable(table_->columns()[c.position]); });
}

std::expected<void, SqlError> RowRewrite::read_old_values(std::span<const std::uint8_t> key, EditableRow& stored) {
  const auto& keys = table_->key_positions();
  if (integer_key_) {
    ROZ_EX_TRY(id, decode_integer_key(key));
    scratch_[keys[0]] = Value::integer(id);
  } else {
    ROZ_EX_TRY(values, decode_key_values(key, keys.size()));
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) scratch_[keys[i]] = std::move(values[i]);
  }
  for (const Assigned& a : assigned_) {
    ROZ_EX_TRY(value, read_row_column_value(stored, a.slot));
    scratch_[a.column->position] = std::move(value);
  }
  ROZ_EX_CHECK(decode_view_columns_into_row(stored, reads_, scratch_));
  return decode_view_columns_into_row(stored, generated_.inputs, scratch_);
}

std::expected<bool, SqlError> RowRewrite::compute_new_values(const FastValue* fast) {
  // Every item over the old row, then the values written in statement order.
  new_values_.clear();
  const EvalContext old_row = row_context(*resolver_, scratch_, cancel_);
  for (std::size_t i = 0; i < assigned_.size(); ++i) {
    std::optional<Value> value;
    if (fast != nullptr) {
      ROZ_EX_TRY(computed, (*fast)(i, scratch_));
      value = std::move(computed);
    }
    if (!value) {
      ROZ_EX_TRY(evaluated, evaluate(*assigned_[i].expr, old_row));
      value = std::move(evaluated);
    }
    ROZ_EX_TRY(coerced, coerce_assigned_value(*assigned_[i].expr, std::move(*value), *assigned_[i].column,
                                              table_->strict));
    new_values_.push_back(std::move(coerced));
  }
  for (std::size_t i = 0; i < assigned_.size(); ++i) scratch_[assigned_[i].column->position] = std::move(new_values_[i]);
  ROZ_EX_CHECK(recompute_stored_generated_columns(*table_, scratch_, generated_.steps, *resolver_, cancel_));
  for (const ColumnSlot& c : written_) {
    const ColumnDef& column = table_->columns()[c.position];
    if (!column.nullable && scratch_[c.position].is_null()) {
      if (!violation_) violation_ = SqlError::not_null_violation(column.name);
      return false;
    }
  }
  return !violation_;
}

// Whether the stored value differs in layout from what the general path
// writes: fewer or more slots than the table has, the earlier layout, or
// data left in a dropped slot.
std::expected<bool, SqlError> RowRewrite::needs_reencoding(std::span<const std::uint8_t> value) const {
  ROZ_EX_TRY(header, read_row_header(value));
  if (!header.compact || header.column_count != table_->physical_width()) return true;
  for (const std::uint16_t slot : table_->dropped_positions()) {
    if (slot < header.column_count && !row_bitmap_is_null(value, slot)) return true;
  }
  return false;
}

std::expected<RowRewrite::Outcome, SqlError> RowRewrite::rewrite(std::span<const std::uint8_t> key,
                                                                 std::span<std::uint8_t> value,
                                                                 std::vector<std::uint8_t>& deferred,
                                                                 const FastValue* fast) {
  ROZ_EX_TRY(reencode, needs_reencoding(value));
  std::optional<EditableRow> owned;
  if (reencode) {
    // As the general path reads it (DEFAULTs of added columns included)
    // and writes it back.
    ROZ_EX_CHECK(decode_table_row_into(*table_, key, value, scratch_, cancel_));
    ROZ_EX_CHECK(encode_row_value(*table_, scratch_, encode_slots_, buffer_));
    owned.emplace(EditableRow::owned(std::move(buffer_)));
    buffer_ = {};
  }
  EditableRow stored = owned ? std::move(*owned) : EditableRow::borrowed(value);
  ROZ_EX_CHECK(read_old_values(key, stored));
  ROZ_EX_TRY(writable, compute_new_values(fast));
  if (!writable) return Outcome::Skipped;
  if (stored.is_borrowed()) {
    // Every cell is probed before the first is written.
    bool fits = true;
    for (const ColumnSlot& c : written_) {
      ROZ_EX_TRY(location, stored.cache().locate(value, c.slot));
      if (!location || !cell_fits_in_place(value, *location, true, scratch_[c.position])) {
        fits = false;
        break;
      }
    }
    if (fits) {
      for (const ColumnSlot& c : written_) {
        overwrite_cell_in_place(value, **stored.cache().locate(value, c.slot), true, scratch_[c.position]);
      }
      return Outcome::InPlace;
    }
    stored = EditableRow::owned(std::vector<std::uint8_t>(value.begin(), value.end()));
  }
  for (const ColumnSlot& c : written_) ROZ_EX_CHECK(set_row_column(stored, c.slot, scratch_[c.position], buffer_));
  deferred.swap(stored.buffer());
  return Outcome::Deferred;
}

}  // namespace roz::sql
