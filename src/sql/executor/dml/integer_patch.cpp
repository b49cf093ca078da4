#include "sql/executor/dml/integer_patch.h"

#include <algorithm>

#include "platform/bytes.h"
#include "sql/encoding/value_tags.h"
#include "sql/executor/scan/scan_filter.h"

namespace roz::sql {

std::optional<IntegerPatch> IntegerPatch::plan(const TableSchema& table, std::span<const Item> items) {
  const auto& columns = table.columns();
  if (items.empty()) return std::nullopt;
  for (const ColumnDef& c : columns) {
    if (c.generated_kind) return std::nullopt;
  }
  IntegerPatch patch;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> slot_pairs;  // (target, source) per item
  for (const Item& item : items) {
    if (item.column >= columns.size() || columns[item.column].data_type.kind != ValueKind::Integer) {
      return std::nullopt;
    }
    const auto target = stored_slot(table, item.column);
    if (!target) return std::nullopt;
    auto source = target;
    if (item.op != Op::Set) {
      if (item.source >= columns.size()) return std::nullopt;
      source = stored_slot(table, item.source);
      if (!source) return std::nullopt;
    }
    patch.slots_.push_back(static_cast<std::uint16_t>(*target));
    patch.slots_.push_back(static_cast<std::uint16_t>(*source));
    slot_pairs.emplace_back(static_cast<std::uint16_t>(*target), static_cast<std::uint16_t>(*source));
  }
  std::sort(patch.slots_.begin(), patch.slots_.end());
  patch.slots_.erase(std::unique(patch.slots_.begin(), patch.slots_.end()), patch.slots_.end());
  const auto index_of = [&](std::uint16_t slot) {
    return static_cast<std::size_t>(std::lower_bound(patch.slots_.begin(), patch.slots_.end(), slot) -
                                    patch.slots_.begin());
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    patch.steps_.push_back(
        {items[i].op, index_of(slot_pairs[i].first), index_of(slot_pairs[i].second), items[i].operand});
  }
  patch.dropped_ = table.dropped_positions();
  patch.width_ = table.physical_width();
  patch.cells_.resize(patch.slots_.size());
  patch.results_.resize(patch.steps_.size());
  return patch;
}

std::expected<bool, SqlError> IntegerPatch::apply(std::span<std::uint8_t> value, bool write) {
  const std::span<const std::uint8_t> row = value;
  // The layout the general path writes, else it re-encodes the row.
  auto header = read_row_header(row);
  if (!header || !header->compact || header->column_count != width_) return false;
  for (const std::uint16_t slot : dropped_) {
    if (slot < header->column_count && !row_bitmap_is_null(row, slot)) return false;
  }
  if (!locate_cells(row, slots_, cells_)) return false;
  for (const LocatedCell& located : cells_) {
    if (located.state != LocatedCell::State::Present || located.cell.tag != kTagInteger ||
        located.cell.payload_end - located.cell.payload_start != fixed_cell_width(kTagInteger)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    if (step.op == Op::Set) {
      results_[i] = step.operand;
      continue;
    }
    const auto old = static_cast<std::int64_t>(platform::load_le<std::uint64_t>(row, cells_[step.source].cell.payload_start));
    bool overflow = false;
    switch (step.op) {
      case Op::Add: overflow = __builtin_add_overflow(old, step.operand, &results_[i]); break;
      case Op::Sub: overflow = __builtin_sub_overflow(old, step.operand, &results_[i]); break;
      default: overflow = __builtin_mul_overflow(old, step.operand, &results_[i]); break;
    }
    if (overflow) return std::unexpected(SqlError::integer_overflow());
  }
  if (!write) return true;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    platform::store_le<std::uint64_t>(value, cells_[steps_[i].target].cell.payload_start,
                                      static_cast<std::uint64_t>(results_[i]));
  }
  return true;
}

}  // namespace roz::sql
