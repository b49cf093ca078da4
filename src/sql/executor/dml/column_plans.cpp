#include "sql/executor/dml/column_plans.h"

#include <algorithm>

#include "sql/executor/exec_support.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/stmt/walkers.h"
#include "sql/types/coerce.h"

namespace roz::sql {

bool collect_simple_column_refs(const Expr& expr, std::vector<std::string>& names) {
  bool simple = true;
  walk_exprs(expr, [&](const Expr& e) {
    if (const auto* c = e.get_if<Expr::Column>()) {
      names.push_back(ascii_lower(c->name));
      return WalkAction::Continue;
    }
    const auto* f = e.get_if<Expr::Function>();
    if ((f != nullptr && (f->distinct || f->filter)) || e.is<Expr::QualifiedColumn>() || e.is<Expr::InputRef>() ||
        e.is<Expr::CountStar>() || e.is<Expr::InSubquery>() || e.is<Expr::ScalarSubquery>() ||
        e.is<Expr::Exists>() || e.is<Expr::Quantified>()) {
      simple = false;
      return WalkAction::Stop;
    }
    return WalkAction::Continue;
  });
  return simple;
}

std::optional<ColumnDecodePlan> build_column_decode_plan(const TableSchema& table, std::span<const std::string> names,
                                                         std::span<const std::size_t> excluded) {
  const auto& keys = table.key_positions();
  const auto& values = table.value_columns();
  const auto& slots = table.value_column_slots();
  auto listed = [](std::span<const std::size_t> list, std::size_t p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  ColumnDecodePlan plan;
  for (const std::string& name : names) {
    const auto position = table.find_column(name);
    if (!position) return std::nullopt;
    if (listed(keys, *position) || listed(excluded, *position) ||
        std::any_of(plan.begin(), plan.end(), [&](const ColumnSlot& s) { return s.position == *position; })) {
      continue;
    }
    if (table.columns()[*position].generated_kind == GeneratedKind::Virtual) return std::nullopt;
    const auto at = std::find(values.begin(), values.end(), *position);
    if (at == values.end() || static_cast<std::size_t>(at - values.begin()) >= slots.size()) return std::nullopt;
    plan.push_back({*position, slots[static_cast<std::size_t>(at - values.begin())]});
  }
  return plan;
}

std::optional<ColumnDecodePlan> plan_assignment_reads(const TableSchema& table, std::span<const Assignment> assignments,
                                                      std::span<const std::size_t> assigned) {
  std::vector<std::string> names;
  for (const Assignment& a : assignments) {
    if (!collect_simple_column_refs(a.value, names)) return std::nullopt;
  }
  return build_column_decode_plan(table, names, assigned);
}

std::optional<StoredGeneratedPlan> plan_stored_generated_columns(const TableSchema& table,
                                                                 std::span<const std::size_t> assigned) {
  auto steps = collect_generated_columns_to_compute(table, {});
  if (!steps) return std::nullopt;
  std::vector<std::string> names;
  for (const GeneratedColumnStep& step : *steps) {
    if (!collect_simple_column_refs(*step.expr, names)) return std::nullopt;
  }
  auto inputs = build_column_decode_plan(table, names, assigned);
  if (!inputs) return std::nullopt;
  return StoredGeneratedPlan{std::move(*steps), std::move(*inputs)};
}

std::expected<void, SqlError> decode_view_columns_into_row(EditableRow& stored, const ColumnDecodePlan& plan,
                                                           Row& row) {
  for (const ColumnSlot& c : plan) {
    if (c.position >= row.size()) return std::unexpected(SqlError::internal_fault("a column position outside the row"));
    ROZ_EX_TRY(value, read_row_column_value(stored, c.slot));
    row[c.position] = std::move(value);
  }
  return {};
}

std::expected<Value, SqlError> coerce_assigned_value(const Expr& source, Value value, const ColumnDef& column,
                                                     bool strict) {
  if (value.is_null()) return value;
  return fit_written_value(source, std::move(value), column, strict);
}

std::expected<void, SqlError> recompute_stored_generated_columns(const TableSchema& table, Row& row,
                                                                 std::span<const GeneratedColumnStep> steps,
                                                                 const ColumnResolver& resolver,
                                                                 const json::CancelFlag* cancel) {
  for (const GeneratedColumnStep& step : steps) {
    if (step.position >= row.size()) return std::unexpected(SqlError::internal_fault("a column position outside the row"));
    ROZ_EX_TRY(value, eval_compiled_generated(step.pattern, *step.expr, row, resolver, cancel));
    ROZ_EX_TRY(coerced, coerce_to_column_type(std::move(value), table.columns()[step.position].data_type, table.strict));
    row[step.position] = std::move(coerced);
  }
  return {};
}

}  // namespace roz::sql
