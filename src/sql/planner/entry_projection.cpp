#include "sql/planner/entry_projection.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "sql/convert/expr_tree_walk.h"
#include "sql/encoding/row_format.h"
#include "sql/encoding/value_tags.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/stmt/aggregate_function.h"

namespace roz::sql {
namespace {

using Plan = EntryProjectionPlan;

bool is_virtual(const ColumnDef& column) { return column.generated_kind == GeneratedKind::Virtual; }

// Whether one entry alone can produce the item: no aggregate, window
// function or subquery.
bool per_entry(const Expr& expr) {
  if (contains_aggregate(expr, false) || contains_window_function(expr)) return false;
  bool subquery = false;
  walk_expr_tree(
      expr, [](const Expr&) { return WalkAction::Continue; },
      [&](const SelectStmt&) {
        subquery = true;
        return WalkAction::Stop;
      });
  return !subquery;
}

// The table's whole row as the decoders build it.
Plan all_columns(const TableSchema& table) {
  Plan::AllColumns all;
  const auto& physical = table.physical_to_logical();
  all.sequential = !table.has_virtual_columns() && table.key_positions().size() == 1 &&
                   table.key_positions()[0] == 0 && physical.size() + 1 == table.columns().size();
  for (std::size_t s = 0; all.sequential && s < physical.size(); ++s) all.sequential = physical[s] == s + 1;
  if (table.has_virtual_columns()) {
    std::vector<std::size_t> every(table.columns().size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    if (auto decoder = RowDecodePlan::create(table, every)) all.decoder = std::move(*decoder);
  }
  return Plan{std::move(all)};
}

// Byte offsets of the wanted slots in a row of the current layout: every
// slot up to the last wanted one must be a live column of a fixed-width
// type, except that the last may be of any type.
std::optional<Plan::FixedLayout> fixed_layout(const TableSchema& table, const Plan::ColumnList& list) {
  if (list.stored_slots.empty()) return std::nullopt;
  const std::size_t width = table.physical_width();
  Plan::FixedLayout layout;
  layout.header = static_cast<std::uint16_t>(kCompactRowFlag | width);
  layout.null_mask.assign((width + 7) / 8, 0);
  layout.values_start = 2 + layout.null_mask.size();
  const std::size_t last = list.stored_slots.back();
  std::size_t offset = 0;
  std::size_t wanted = 0;
  for (std::size_t s = 0; s <= last; ++s) {
    const std::size_t logical = table.physical_to_logical()[s];
    if (logical == kDroppedSlot || is_virtual(table.columns()[logical])) return std::nullopt;
    const std::uint8_t tag = value_tag(table.columns()[logical].data_type.kind);
    const std::size_t cell = is_fixed_width_tag(tag) ? fixed_cell_width(tag) : 0;
    if (cell == 0 && s != last) return std::nullopt;
    layout.null_mask[s / 8] = static_cast<std::uint8_t>(layout.null_mask[s / 8] | (1u << (s % 8)));
    if (list.stored_slots[wanted] == s) layout.slots.push_back({tag, cell, offset, list.stored_outputs[wanted++]});
    offset += 1 + cell;
  }
  return layout;
}

// Plain columns through a row decoder, picking positions.
// Built in place: a list moved into the plan trips a false
// maybe-uninitialized warning of the compiler.
Plan::ColumnList& new_column_list(std::optional<Plan>& out) {
  out.emplace();
  return out->node.emplace<Plan::ColumnList>();
}

std::optional<Plan> via_decoder(const TableSchema& table, std::vector<std::size_t> positions) {
  std::optional<Plan> out;
  Plan::ColumnList& list = new_column_list(out);
  list.key_mode = Plan::KeyMode::ViaDecoder;
  list.width = positions.size();
  std::vector<std::size_t> wanted = positions;
  std::sort(wanted.begin(), wanted.end());
  list.move_values = std::adjacent_find(wanted.begin(), wanted.end()) == wanted.end();
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.size() < table.columns().size() || table.has_virtual_columns()) {
    auto decoder = RowDecodePlan::create(table, wanted);
    if (!decoder) return std::nullopt;
    list.decoder = std::move(*decoder);
  }
  list.decoded_positions = std::move(positions);
  return out;
}

std::optional<Plan> column_list(const TableSchema& table, std::vector<std::size_t> positions) {
  const auto& keys = table.key_positions();
  std::optional<Plan> out;
  Plan::ColumnList& list = new_column_list(out);
  list.width = positions.size();
  std::vector<std::pair<std::uint16_t, std::size_t>> stored;  // slot, output
  std::vector<std::optional<Value>> defaults;
  bool key_seen = false;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const ColumnDef& column = table.columns()[positions[i]];
    if (std::find(keys.begin(), keys.end(), positions[i]) != keys.end()) {
      if (keys.size() != 1 || key_seen) return via_decoder(table, std::move(positions));
      key_seen = true;
      list.key_mode = Plan::KeyMode::KeyAt;
      list.key_output = i;
      continue;
    }
    const std::optional<std::size_t> slot = stored_slot(table, positions[i]);
    if (!slot || is_virtual(column)) return via_decoder(table, std::move(positions));
    const MissingColumnDefault d = missing_column_default(column, table.strict, nullptr);
    if (d.kind == MissingColumnDefault::Kind::NotCompilable) return via_decoder(table, std::move(positions));
    stored.emplace_back(static_cast<std::uint16_t>(*slot), i);
    defaults.push_back(d.kind == MissingColumnDefault::Kind::Value ? std::optional<Value>(d.value) : std::nullopt);
  }
  std::vector<std::size_t> order(stored.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return stored[a].first < stored[b].first; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && stored[order[k]].first == stored[order[k - 1]].first) return via_decoder(table, std::move(positions));
    list.stored_slots.push_back(stored[order[k]].first);
    list.stored_outputs.push_back(stored[order[k]].second);
    list.stored_defaults.push_back(std::move(defaults[order[k]]));
  }
  list.integer_key = keys.size() == 1 && table.columns()[keys[0]].data_type.kind == ValueKind::Integer;
  list.key_first = list.key_mode == Plan::KeyMode::KeyAt && list.key_output == 0;
  for (std::size_t k = 0; list.key_first && k < list.stored_outputs.size(); ++k) {
    list.key_first = list.stored_outputs[k] == k + 1;
  }
  list.fixed = fixed_layout(table, list);
  return out;
}

// Expressions over the decoded row; the decoder reads only the columns they
// name when every name they hold resolves to one of those.
std::optional<Plan> expression_list(std::span<const SelectColumn> items, const TableSchema& table) {
  Plan::ExpressionList list;
  list.resolver = table.resolver();
  std::vector<std::size_t> read;
  bool names_resolved = true;
  for (const SelectColumn& item : items) {
    const Expr& expr = item.as<SelectColumn::ExprItem>().expr;
    const std::vector<std::size_t> columns = referenced_columns_sorted(expr, table.columns());
    read.insert(read.end(), columns.begin(), columns.end());
    walk_expr_tree(
        expr,
        [&](const Expr& e) {
          if (!e.is<Expr::Column>() && !e.is<Expr::QualifiedColumn>()) return WalkAction::Continue;
          const std::optional<std::size_t> p = resolve_column_ref(e, *list.resolver);
          names_resolved = names_resolved && p && std::binary_search(columns.begin(), columns.end(), *p);
          return WalkAction::Continue;
        },
        [](const SelectStmt&) { return WalkAction::Continue; });
    list.exprs.push_back(expr.clone());
  }
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  if (names_resolved && (read.size() < table.columns().size() || table.has_virtual_columns())) {
    auto decoder = RowDecodePlan::create(table, read);
    if (!decoder) return std::nullopt;
    list.decoder = std::move(*decoder);
  }
  return Plan{std::move(list)};
}

}  // namespace

std::optional<EntryProjectionPlan> plan_entry_projection(std::span<const SelectColumn> items,
                                                         const TableSchema& table) {
  if (items.size() == 1 && items[0].is<SelectColumn::AllColumns>()) return all_columns(table);
  if (items.empty()) return std::nullopt;
  std::vector<std::size_t> positions;
  bool plain = true;
  for (const SelectColumn& item : items) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr || !per_entry(e->expr)) return std::nullopt;
    const std::optional<std::size_t> p = plain ? resolve_column_ref(e->expr, *table.resolver()) : std::nullopt;
    plain = plain && p.has_value();
    if (plain) positions.push_back(*p);
  }
  if (!plain) return expression_list(items, table);
  bool identity = positions.size() == table.columns().size();
  for (std::size_t i = 0; identity && i < positions.size(); ++i) identity = positions[i] == i;
  if (identity) return all_columns(table);
  return column_list(table, std::move(positions));
}

}  // namespace roz::sql
