#include "sql/planner/compiled_upsert.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sql/executor/dml/conflict_plan.h"
#include "sql/executor/dml/row_scratch.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/executor/write/row_checks.h"
#include "sql/executor/write/table_changes.h"
#include "sql/executor/write/table_triggers.h"
#include "sql/planner/cached_write.h"
#include "sql/planner/row_template.h"
#include "sql/planner/time_independence.h"

namespace roz::sql {
namespace {

// The target columns as the INSERT path takes them; none for an unknown,
// repeated or generated column, or DEFAULT VALUES.
std::optional<std::vector<std::size_t>> target_columns(const TableSchema& table, const InsertStmt& insert) {
  const auto& values = insert.source.as<InsertSource::Values>();
  if (values.rows.empty() || values.rows[0].empty()) return std::nullopt;
  std::vector<std::size_t> target;
  if (insert.columns.empty()) {
    for (const ColumnDef& c : table.columns()) target.push_back(c.position);
    return target;
  }
  for (const std::string& name : insert.columns) {
    const auto position = table.find_column(name);
    if (!position || std::find(target.begin(), target.end(), *position) != target.end()) return std::nullopt;
    target.push_back(*position);
  }
  return target;
}

// The fill list of a one-row VALUES of literals and parameters: literals
// fitted to their columns once, parameters with the type that needs no
// coercion. None when a literal does not fit (the run reports it) or a
// column is a vector (whose dimension a matching type does not prove).
std::optional<std::vector<PreparedInsert::FillEntry>> fill_list(const TableSchema& table, const InsertStmt& insert,
                                                                std::span<const std::size_t> target) {
  const auto& rows = insert.source.as<InsertSource::Values>().rows;
  if (rows.size() != 1 || rows[0].size() != target.size()) return std::nullopt;
  using Entry = PreparedInsert::FillEntry;
  std::vector<Entry> fill(target.size());
  for (std::size_t k = 0; k < target.size(); ++k) {
    const Expr& e = rows[0][k];
    const ColumnDef& column = table.columns()[target[k]];
    if (column.data_type.kind == ValueKind::Vector) return std::nullopt;
    fill[k].column = target[k];
    if (const auto* literal = e.get_if<Expr::Literal>()) {
      auto fitted = fit_written_value(e, literal->value, column, table.strict);
      if (!fitted) return std::nullopt;
      fill[k].source.emplace<Entry::Literal>(Entry::Literal{std::move(*fitted)});
    } else if (const auto* parameter = e.get_if<Expr::Parameter>()) {
      if (parameter->number == 0) return std::nullopt;
      fill[k].source.emplace<Entry::Parameter>(Entry::Parameter{parameter->number - 1, column.data_type});
    } else {
      return std::nullopt;
    }
  }
  return fill;
}

// The stored row as far as the fill list fixes it: literals encoded, INTEGER
// parameters reserved. None when a value column takes a DEFAULT or a
// parameter of another type.
std::optional<RowTemplate> row_template_of(const TableSchema& table, std::span<const PreparedInsert::FillEntry> fill,
                                           bool defaults) {
  if (defaults) return std::nullopt;
  std::vector<TemplateSlot> slots(table.physical_width(), TemplateNull{});
  const auto& value_columns = table.value_columns();
  const auto& slot_of = table.value_column_slots();
  for (const PreparedInsert::FillEntry& entry : fill) {
    const auto at = std::find(value_columns.begin(), value_columns.end(), entry.column);
    if (at == value_columns.end()) continue;  // a key column
    TemplateSlot& slot = slots[slot_of[static_cast<std::size_t>(at - value_columns.begin())]];
    if (const auto* literal = std::get_if<PreparedInsert::FillEntry::Literal>(&entry.source)) {
      slot = literal->value;
    } else if (std::get<PreparedInsert::FillEntry::Parameter>(entry.source).expected.kind == ValueKind::Integer) {
      slot = TemplateUnset{};
    } else {
      return std::nullopt;
    }
  }
  auto built = build_row_template(slots);
  if (!built) return std::nullopt;
  RowTemplate out;
  out.bytes = std::move(built->bytes);
  for (const TemplatePatch& patch : built->patches) {
    out.integer_slots.push_back({static_cast<std::uint16_t>(patch.slot), static_cast<std::uint32_t>(patch.offset)});
  }
  return out;
}

bool time_independent_upsert(const SchemaCache& schema, const TableSchema& table, const InsertStmt& insert) {
  if (!table.indexes.empty() || !table.foreign_keys.empty() || has_check_constraints(table) ||
      !schema.fk_children(table.name).empty() || !triggers_for(schema, table.name).empty()) {
    return false;
  }
  TimeIndependenceTest test{schema, {}, {}};
  for (const std::vector<Expr>& row : insert.source.as<InsertSource::Values>().rows) {
    for (const Expr& e : row) {
      if (!is_time_independent_expr(test, e)) return false;
    }
  }
  if (insert.returning) {
    for (const SelectColumn& item : *insert.returning) {
      const auto* e = item.get_if<SelectColumn::ExprItem>();
      if (e != nullptr && !is_time_independent_expr(test, e->expr)) return false;
    }
  }
  const auto* update = insert.on_conflict ? insert.on_conflict->action.get_if<ConflictAction::DoUpdate>() : nullptr;
  if (update != nullptr) {
    for (const Assignment& a : update->assignments) {
      if (!is_time_independent_expr(test, a.value)) return false;
    }
    if (update->where_clause && !is_time_independent_expr(test, *update->where_clause)) return false;
  }
  return columns_are_time_independent(test, table.columns());
}

}  // namespace

std::expected<ExecutionResult, SqlError> CompiledUpsert::execute(ExecContext& context,
                                                                 const Statement& statement) const {
  const auto* insert = statement.get_if<InsertStmt>();
  if (insert == nullptr) return std::unexpected(SqlError::unsupported("CompiledUpsert received non-INSERT statement"));
  if (context.write == nullptr) {
    return std::unexpected(SqlError::unsupported("cannot execute mutating statement inside a read-only transaction"));
  }
  // The prepared positions belong to the table the plan was built for.
  const std::uint64_t generation = context.schema.generation();
  if (target_generation_.load(std::memory_order_relaxed) != generation) {
    const TableSchema* table = stored_table_named(context.schema, insert->table);
    if (table == nullptr || table->name != table_) return run_general_write(context, statement);
    target_generation_.store(generation, std::memory_order_relaxed);
  }
  const TableSchema* table = context.schema.get_table(table_);
  if (table == nullptr) return run_general_write(context, statement);
  ScratchLease lease;
  return execute_planned_insert(*context.write, context.schema, *table, *insert, context.parameters, lease.scratch(),
                                prepared_, context.deferred_fk_checks);
}

std::shared_ptr<const CompiledUpsert> build_upsert_plan(const SchemaCache& schema, const InsertStmt& insert) {
  if (!insert.source.is<InsertSource::Values>()) return nullptr;
  const TableSchema* table = stored_table_named(schema, insert.table);
  if (table == nullptr || has_ann_index(*table)) return nullptr;
  const auto& columns = table->columns();
  if (std::any_of(columns.begin(), columns.end(), [](const ColumnDef& c) { return c.generated_kind.has_value(); })) {
    return nullptr;
  }
  auto target = target_columns(*table, insert);
  if (!target) return nullptr;
  PreparedInsert prepared;
  if (insert.on_conflict) {
    auto conflict = resolve_on_conflict(*insert.on_conflict, *table);
    if (!conflict) return nullptr;
    prepared.conflict = std::make_shared<const ConflictPlan>(std::move(*conflict));
  }
  prepared.target = std::move(*target);
  for (const ColumnDef& c : columns) {
    if (!c.nullable) prepared.not_null.push_back(c.position);
    if (c.default_expr) prepared.evaluate_defaults = true;
  }
  prepared.fill = fill_list(*table, insert, prepared.target);
  if (prepared.fill) {
    prepared.row_template = row_template_of(*table, *prepared.fill, prepared.evaluate_defaults);
    // One row a statement, and the statement starts from a NULL row.
    prepared.keep_row = true;
  }
  prepared.has_checks = has_check_constraints(*table);
  prepared.integer_key = has_single_integer_key(*table);
  // The one-descent forms serve ON CONFLICT clauses only.
  prepared.by_key = prepared.conflict != nullptr && prepared.fill && !prepared.evaluate_defaults &&
                    !prepared.has_checks && !insert.returning && table->foreign_keys.empty() &&
                    schema.fk_children(table->name).empty() && triggers_for(schema, table->name).empty();
  return std::make_shared<const CompiledUpsert>(table->name, std::move(prepared),
                                                time_independent_upsert(schema, *table, insert));
}

}  // namespace roz::sql
