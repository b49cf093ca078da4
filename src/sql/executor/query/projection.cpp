#include "sql/executor/query/projection.h"

#include <memory>
#include <string_view>
#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/query/output_columns.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {

namespace {

// Whether input column `name` is what the bare name `n` (lower-cased) names:
// the same text, or a qualified name ending in "." n.
bool names_column(std::string_view name, std::string_view n) {
  if (name == n) return true;
  return name.size() > n.size() + 1 && name.ends_with(n) && name[name.size() - n.size() - 1] == '.';
}

bool passes_through(std::span<const SelectColumn> select_list, std::span<const ColumnDef> input_columns) {
  if (select_list.size() != input_columns.size()) return false;
  for (std::size_t i = 0; i < select_list.size(); ++i) {
    const auto* item = select_list[i].get_if<SelectColumn::ExprItem>();
    if (item == nullptr) return false;
    if (const auto* column = item->expr.get_if<Expr::Column>()) {
      const std::string n = ascii_lower(column->name);
      std::optional<std::size_t> match;
      for (std::size_t j = 0; j < input_columns.size(); ++j) {
        if (!names_column(input_columns[j].name, n)) continue;
        if (match) return false;
        match = j;
      }
      if (match != i) return false;
    } else if (const auto* qualified = item->expr.get_if<Expr::QualifiedColumn>()) {
      if (input_columns[i].name != ascii_lower(qualified->table) + "." + ascii_lower(qualified->column)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

std::expected<QueryResult, SqlError> trimmed(std::vector<std::string> names, std::vector<Row> rows,
                                             std::size_t width, const json::CancelFlag* token) {
  if (!rows.empty() && rows.front().size() > width) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ROZ_EX_CHECK(check_cancel_at(token, r));
      if (rows[r].size() > width) rows[r].resize(width);
    }
    ROZ_EX_CHECK(check_cancel(token));
  }
  return QueryResult{std::move(names), std::move(rows)};
}

struct OutputSlot {
  std::string name;
  std::uint64_t slot = 0;
};

// The moving path's slots, or none when the path does not apply.
std::optional<std::vector<OutputSlot>> moving_slots(std::span<const SelectColumn> select_list,
                                                    std::span<const ColumnDef> input_columns,
                                                    const ColumnResolver& resolver, const SlotSource* hook) {
  std::vector<OutputSlot> slots;
  std::vector<bool> taken;
  auto add = [&](std::string name, std::uint64_t slot) {
    if (slot < taken.size() && taken[slot]) return false;
    if (slot >= taken.size()) taken.resize(slot + 1, false);
    taken[slot] = true;
    slots.push_back({std::move(name), slot});
    return true;
  };
  for (const SelectColumn& item : select_list) {
    if (item.is<SelectColumn::AllColumns>()) {
      for (const ColumnDef& c : input_columns) {
        if (!add(c.name, c.position)) return std::nullopt;
      }
      continue;
    }
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) return std::nullopt;
    std::optional<std::uint64_t> slot;
    if (const auto* ref = e->expr.get_if<Expr::InputRef>()) {
      // A slot the hook answers is computed, not moved; its number may lie
      // far beyond the row.
      if (hook != nullptr && ref->index >= input_columns.size()) return std::nullopt;
      slot = ref->index;
    } else if (const auto* column = e->expr.get_if<Expr::Column>()) {
      if (auto p = resolver.resolve(ascii_lower(column->name))) slot = *p;
    } else if (const auto* qualified = e->expr.get_if<Expr::QualifiedColumn>()) {
      if (auto p = resolver.resolve_qualified(ascii_lower(qualified->table),
                                              ascii_lower(qualified->column))) {
        slot = *p;
      }
    }
    if (!slot || !add(select_item_name(*e), *slot)) return std::nullopt;
  }
  if (hook != nullptr) {
    for (const OutputSlot& s : slots) {
      if (s.slot >= input_columns.size()) return std::nullopt;
    }
  }
  return slots;
}

std::expected<QueryResult, SqlError> moved(std::vector<OutputSlot> slots, std::vector<Row> rows,
                                           std::size_t input_width, const json::CancelFlag* token) {
  std::vector<std::string> names;
  names.reserve(slots.size());
  bool identity = slots.size() == input_width;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    identity = identity && slots[k].slot == k;
    names.push_back(std::move(slots[k].name));
  }
  if (identity) return trimmed(std::move(names), std::move(rows), input_width, token);
  // Each row is rearranged in place through one reused scratch row, so that
  // no row is allocated.
  Row scratch(slots.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    Row& row = rows[r];
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const std::uint64_t slot = slots[k].slot;
      if (slot >= row.size()) {
        return std::unexpected(SqlError::plan("input slot " + std::to_string(slot) + " is outside the projection row"));
      }
      scratch[k] = std::move(row[static_cast<std::size_t>(slot)]);
    }
    row.resize(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) row[k] = std::move(scratch[k]);
  }
  ROZ_EX_CHECK(check_cancel(token));
  return QueryResult{std::move(names), std::move(rows)};
}

// One output column of the evaluating path: an expression over the row, or a
// copy of one slot. `resolved` is where a bare or qualified column reads from,
// found once for the layout as the evaluator would find it on every row.
struct ProjectionSlot {
  const Expr* expr = nullptr;
  std::uint64_t slot = 0;
  std::optional<std::size_t> resolved;
};

// Where column expression `e` reads the input row, when the evaluator reads it
// through the resolver alone: NEW, OLD and EXCLUDED name trigger and upsert
// rows, which the evaluator finds per call.
std::optional<std::size_t> column_slot(const Expr& e, const ColumnResolver& resolver) {
  if (const auto* column = e.get_if<Expr::Column>()) {
    if (auto p = resolver.resolve(column->name)) return *p;
    return std::nullopt;
  }
  const auto* qualified = e.get_if<Expr::QualifiedColumn>();
  if (qualified == nullptr) return std::nullopt;
  const std::string table = ascii_lower(qualified->table);
  if (table == "new" || table == "old" || table == "excluded") return std::nullopt;
  if (auto p = resolver.resolve_qualified(qualified->table, qualified->column)) return *p;
  return std::nullopt;
}

std::expected<QueryResult, SqlError> evaluated(std::span<const SelectColumn> select_list,
                                               std::span<const ColumnDef> input_columns, std::vector<Row> rows,
                                               const json::CancelFlag* token, const SlotSource* hook,
                                               const ColumnResolver& resolver) {
  std::vector<std::string> names;
  std::vector<ProjectionSlot> slots;
  for (const SelectColumn& item : select_list) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      names.push_back(select_item_name(*e));
      slots.push_back({&e->expr, 0, column_slot(e->expr, resolver)});
      continue;
    }
    for (const ColumnDef& c : input_columns) {
      names.push_back(c.name);
      slots.push_back({nullptr, c.position, std::nullopt});
    }
  }
  // Each output row takes the place of its input row once every value of it
  // is computed, so that no row is allocated.
  Row scratch(slots.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(token, r));
    Row& input = rows[r];
    const EvalContext context = row_context(resolver, input, token);
    const EvalFrame frame(context, hook);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const ProjectionSlot& s = slots[k];
      if (s.expr == nullptr) {
        if (s.slot >= input.size()) return std::unexpected(SqlError::internal_fault("row shorter than its columns"));
        scratch[k] = input[static_cast<std::size_t>(s.slot)];
        continue;
      }
      if (s.resolved && *s.resolved < input.size()) {
        scratch[k] = input[*s.resolved];
        continue;
      }
      ROZ_EX_TRY(value, evaluate(*s.expr, frame));
      scratch[k] = std::move(value);
    }
    input.resize(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) input[k] = std::move(scratch[k]);
  }
  ROZ_EX_CHECK(check_cancel(token));
  return QueryResult{std::move(names), std::move(rows)};
}

}  // namespace

std::expected<QueryResult, SqlError> project_rows(std::vector<Row> rows, std::span<const ColumnDef> input_columns,
                                                  std::span<const SelectColumn> select_list,
                                                  const json::CancelFlag* token, const SlotSource* hook,
                                                  const ColumnResolver* resolver) {
  ROZ_EX_CHECK(check_cancel(token));
  if (select_list.size() == 1 && select_list[0].is<SelectColumn::AllColumns>()) {
    std::vector<std::string> names;
    for (const ColumnDef& c : input_columns) names.push_back(c.name);
    return trimmed(std::move(names), std::move(rows), input_columns.size(), token);
  }
  if (passes_through(select_list, input_columns)) {
    std::vector<std::string> names;
    for (const SelectColumn& item : select_list) names.push_back(select_item_name(item.as<SelectColumn::ExprItem>()));
    return trimmed(std::move(names), std::move(rows), input_columns.size(), token);
  }
  std::optional<ColumnResolver> built;
  if (resolver == nullptr) resolver = &built.emplace(input_columns);
  if (auto slots = moving_slots(select_list, input_columns, *resolver, hook)) {
    return moved(std::move(*slots), std::move(rows), input_columns.size(), token);
  }
  return evaluated(select_list, input_columns, std::move(rows), token, hook, *resolver);
}

std::optional<std::string> select_item_output_name(const std::optional<std::string>& alias, const Expr& written,
                                                   const Expr& rewritten) {
  if (alias) return *alias;
  std::string text = expr_to_sql(written);
  if (text == expr_to_sql(rewritten)) return std::nullopt;
  return text;
}

}  // namespace roz::sql
