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
  patch.payloads_.resize(patch.slots_.size());
  patch.results_.resize(patch.steps_.size());
  return patch;
}

// Where each of `slots` has its INTEGER payload, in one pass over the row
// on plain offsets; false for anything else there (a NULL, another kind, a
// cell running past the row), which the general rewrite then meets.
bool IntegerPatch::find_payloads(std::span<const std::uint8_t> row, std::size_t count) {
  const std::size_t size = row.size();
  std::size_t cursor = 2 + (count + 7) / 8;
  std::size_t column = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    for (; column < slots_[i]; ++column) {
      if (row_bitmap_is_null(row, column)) continue;
      if (cursor >= size) return false;
      const std::uint8_t tag = row[cursor];
      std::size_t next = cursor + 1 + fixed_cell_width(tag);
      if (!is_fixed_width_tag(tag)) {
        if (size - cursor < 5) return false;
        next = cursor + 5 + platform::load_le<std::uint32_t>(row, cursor + 1);
      }
      if (next > size) return false;
      cursor = next;
    }
    constexpr std::size_t kCell = 1 + fixed_cell_width(kTagInteger);
    if (row_bitmap_is_null(row, column) || size - cursor < kCell || row[cursor] != kTagInteger) return false;
    payloads_[i] = cursor + 1;
    cursor += kCell;
    ++column;
  }
  return true;
}

std::expected<bool, SqlError> IntegerPatch::apply(std::span<std::uint8_t> value, bool write) {
  const std::span<const std::uint8_t> row = value;
  // The layout the general path writes, else it re-encodes the row.
  if (row.size() < 2) return false;
  const std::uint16_t header = platform::load_le<std::uint16_t>(row);
  const std::size_t count = header & 0x7FFF;
  if ((header & kCompactRowFlag) == 0 || count != width_ || row.size() < 2 + (count + 7) / 8) return false;
  for (const std::uint16_t slot : dropped_) {
    if (slot < count && !row_bitmap_is_null(row, slot)) return false;
  }
  if (!find_payloads(row, count)) return false;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    if (step.op == Op::Set) {
      results_[i] = step.operand;
      continue;
    }
    const auto old = static_cast<std::int64_t>(platform::load_le<std::uint64_t>(row, payloads_[step.source]));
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
    platform::store_le<std::uint64_t>(value, payloads_[steps_[i].target],
                                      static_cast<std::uint64_t>(results_[i]));
  }
  return true;
}

}  // namespace roz::sql
