#include "sql/executor/dml/integer_assignments.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>

#include "platform/bytes.h"
#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/scan_filter.h"

namespace roz::sql {

namespace {

// The integer a constant or parameter operand stands for, if it is one.
std::optional<std::int64_t> integer_operand(const FilterNode& node, std::span<const Value> params) {
  const Value* v = nullptr;
  if (const auto* c = std::get_if<FilterNode::Constant>(&node.node)) v = &c->value;
  if (const auto* p = std::get_if<FilterNode::Parameter>(&node.node)) {
    if (p->number == 0 || p->number > params.size()) return std::nullopt;
    v = &params[p->number - 1];
  }
  if (v == nullptr || v->kind() != ValueKind::Integer) return std::nullopt;
  return v->as_integer();
}

}  // namespace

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
  const auto cell_of = [&](std::uint16_t slot) -> std::optional<std::size_t> {
    const auto at = std::lower_bound(compiled.slots_.begin(), compiled.slots_.end(), slot);
    if (at == compiled.slots_.end() || *at != slot) return std::nullopt;
    return static_cast<std::size_t>(at - compiled.slots_.begin());
  };
  for (const std::uint16_t slot : item_slots) compiled.item_cells_.push_back(*cell_of(slot));
  // An assigned cell is an 8-byte INTEGER whenever a row is served, so a
  // shift of one needs no other read.
  const auto shift_of = [&](const FilterNode& node) -> std::optional<Shift> {
    const auto* b = std::get_if<FilterNode::Binary>(&node.node);
    if (b == nullptr || (b->op != BinOp::Add && b->op != BinOp::Sub)) return std::nullopt;
    const FilterNode* column = b->left.get();
    auto amount = integer_operand(*b->right, params);
    if (!amount && b->op == BinOp::Add) {
      column = b->right.get();
      amount = integer_operand(*b->left, params);
    }
    const auto* c = amount ? std::get_if<FilterNode::Column>(&column->node) : nullptr;
    if (c == nullptr) return std::nullopt;
    const auto slot = stored_slot(table, c->slot);
    const auto cell = slot ? cell_of(static_cast<std::uint16_t>(*slot)) : std::nullopt;
    if (!cell) return std::nullopt;
    return Shift{*cell, *amount, b->op == BinOp::Sub};
  };
  for (const FilterNode& node : nodes) {
    const auto shift = shift_of(node);
    if (!shift) {
      compiled.shifts_.clear();
      break;
    }
    compiled.shifts_.push_back(*shift);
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
  // Only the cells in use are set up: a whole array of them would be
  // cleared on every row.
  alignas(LocatedCell) std::array<std::byte, sizeof(LocatedCell) * kMaxItems> scratch;  // NOLINT: set up below
  auto* first = reinterpret_cast<LocatedCell*>(scratch.data());
  std::uninitialized_default_construct_n(first, slots_.size());
  const std::span<LocatedCell> located(std::launder(first), slots_.size());
  if (!locate_cells(value, slots_, located)) return false;
  for (const LocatedCell& cell : located) {
    if (cell.state != LocatedCell::State::Present || cell.cell.tag != kTagInteger ||
        cell.cell.payload_end - cell.cell.payload_start != 8) {
      return false;
    }
  }
  if (shifts_.empty()) {
    ROZ_EX_TRY(served, program_.eval_integers(key, value, values));
    if (!served) return false;
  }
  for (std::size_t i = 0; i < shifts_.size(); ++i) {
    const Shift& s = shifts_[i];
    const std::size_t at = located[s.source].cell.payload_start;
    const auto old = static_cast<std::int64_t>(platform::load_le<std::uint64_t>(value, at));
    const bool overflow = s.subtract ? __builtin_sub_overflow(old, s.amount, &values[i])
                                     : __builtin_add_overflow(old, s.amount, &values[i]);
    // The evaluator's error for the first item that overflows.
    if (overflow) return std::unexpected(SqlError::integer_overflow());
  }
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
