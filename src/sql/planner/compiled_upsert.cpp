#include "sql/planner/compiled_upsert.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sql/executor/dml/conflict_plan.h"
#include "sql/executor/dml/row_scratch.h"
#include "sql/executor/write/row_checks.h"
#include "sql/executor/write/table_changes.h"
#include "sql/executor/write/table_triggers.h"
#include "sql/planner/cached_write.h"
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
  if (const auto* update = insert.on_conflict->action.get_if<ConflictAction::DoUpdate>()) {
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
  ScratchLease lease;
  return execute_insert(*context.write, context.schema, *insert, context.parameters, lease.scratch(), &prepared_, {},
                        context.deferred_fk_checks);
}

std::shared_ptr<const CompiledUpsert> build_upsert_plan(const SchemaCache& schema, const InsertStmt& insert) {
  if (!insert.on_conflict || !insert.source.is<InsertSource::Values>()) return nullptr;
  const TableSchema* table = stored_table_named(schema, insert.table);
  if (table == nullptr || has_ann_index(*table)) return nullptr;
  const auto& columns = table->columns();
  if (std::any_of(columns.begin(), columns.end(), [](const ColumnDef& c) { return c.generated_kind.has_value(); })) {
    return nullptr;
  }
  auto target = target_columns(*table, insert);
  if (!target) return nullptr;
  auto conflict = resolve_on_conflict(*insert.on_conflict, *table);
  if (!conflict) return nullptr;
  PreparedInsert prepared;
  prepared.target = std::move(*target);
  for (const ColumnDef& c : columns) {
    if (!c.nullable) prepared.not_null.push_back(c.position);
    if (c.default_expr) prepared.evaluate_defaults = true;
  }
  prepared.conflict = std::make_shared<const ConflictPlan>(std::move(*conflict));
  prepared.has_checks = has_check_constraints(*table);
  prepared.integer_key = has_single_integer_key(*table);
  return std::make_shared<const CompiledUpsert>(table->name, std::move(prepared),
                                                time_independent_upsert(schema, *table, insert));
}

}  // namespace roz::sql
