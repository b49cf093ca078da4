#include "sql/executor/dml/integer_assignments.h"

#include <algorithm>
#include <array>

#include "platform/bytes.h"
#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/scan_filter.h"

namespace roz::sql {

std::optional<IntegerAssignments> IntegerAssignments::compile(const TableSchema& table,
                                                              std::span<const Assignment> assignments,
                                                              std::span<const Value> params) {
  if (assignments.empty() || assignments.size() > kMaxItems) return std::nullopt;
  const auto& columns = table.columns();
  if (std::any_of(columns.begin(), columns.end(), [](const ColumnDef& c) { return c.generated_kind.has_value(); })) {
    return std::nullopt;
  }
  const auto resolver = table.resolver();
  std::vector<FilterNode> nodes;
  nodes.reserve(assignments.size());
  std::vector<std::uint16_t> item_slots;
  for (const Assignment& a : assignments) {
    const auto position = table.find_column(a.column);
    if (!position || columns[*position].data_type.kind != ValueKind::Integer) return std::nullopt;
    const auto slot = stored_slot(table, *position);
    if (!slot) return std::nullopt;
    item_slots.push_back(static_cast<std::uint16_t>(*slot));
    nodes.push_back(compile_filter_node(a.value, *resolver));
  }
  std::vector<const FilterNode*> roots;
  for (const FilterNode& node : nodes) roots.push_back(&node);
  auto program = IntegerRowProgram::compile(roots, table, params);
  if (!program) return std::nullopt;
  IntegerAssignments compiled(std::move(*program));
  compiled.slots_ = item_slots;
  std::sort(compiled.slots_.begin(), compiled.slots_.end());
  compiled.slots_.erase(std::unique(compiled.slots_.begin(), compiled.slots_.end()), compiled.slots_.end());
  compiled.dropped_ = table.dropped_positions();
  compiled.width_ = table.physical_width();
  for (const std::uint16_t slot : item_slots) {
    compiled.item_cells_.push_back(
        static_cast<std::size_t>(std::lower_bound(compiled.slots_.begin(), compiled.slots_.end(), slot) -
                                 compiled.slots_.begin()));
  }
  return compiled;
}

std::expected<bool, SqlError> IntegerAssignments::compute(Bytes key, Bytes value, std::span<std::int64_t> values,
                                                          std::span<std::uint32_t> offsets) const {
  // The current layout only: anything else is re-encoded by the general
  // path.
  auto header = read_row_header(value);
  if (!header || !header->compact || header->column_count != width_) return false;
  for (const std::uint16_t slot : dropped_) {
    if (slot < header->column_count && !row_bitmap_is_null(value, slot)) return false;
  }
  std::array<LocatedCell, kMaxItems> cells;
  const std::span<LocatedCell> located(cells.data(), slots_.size());
  if (!locate_cells(value, slots_, located)) return false;
  for (const LocatedCell& cell : located) {
    if (cell.state != LocatedCell::State::Present || cell.cell.tag != kTagInteger ||
        cell.cell.payload_end - cell.cell.payload_start != 8) {
      return false;
    }
  }
  ROZ_EX_TRY(served, program_.eval_integers(key, value, values));
  if (!served) return false;
  for (std::size_t i = 0; i < item_cells_.size(); ++i) {
    offsets[i] = static_cast<std::uint32_t>(located[item_cells_[i]].cell.payload_start);
  }
  return true;
}

void IntegerAssignments::write(std::span<std::uint8_t> row, std::span<const std::int64_t> values,
                               std::span<const std::uint32_t> offsets) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    platform::store_le(row, offsets[i], static_cast<std::uint64_t>(values[i]));
  }
}

}  // namespace roz::sql
