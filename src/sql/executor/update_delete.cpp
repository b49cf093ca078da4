#include "sql/executor/update_delete.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/eval/evaluator.h"
#include "sql/executor/binding_scope.h"
#include "sql/executor/dml.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/expr_rewriter.h"
#include "sql/executor/named_sources.h"
#include "sql/executor/returning.h"
#include "sql/executor/row_assembly.h"
#include "sql/executor/row_mutation.h"
#include "sql/executor/scan.h"
#include "sql/executor/scan_filter.h"
#include "sql/executor/subquery_hoisting.h"
#include "sql/executor/subquery_preevaluation.h"
#include "sql/executor/table_changes.h"
#include "sql/executor/table_triggers.h"
#include "sql/executor/triggers.h"
#include "sql/executor/view_dml.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_fill.h"
#include "sql/stmt/deep_copy.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

enum class MutationEvent { Update, Delete };

std::string_view event_name(MutationEvent event) { return event == MutationEvent::Update ? "UPDATE" : "DELETE"; }

bool has_event(const TriggerDef& trigger, MutationEvent event) {
  for (const TriggerEvent& e : trigger.events) {
    if (event == MutationEvent::Update ? e.is<TriggerEvent::Update>() : e.is<TriggerEvent::Delete>()) return true;
  }
  return false;
}

bool has_trigger(const SchemaCache& schema, std::string_view table, MutationEvent event,
                 std::optional<TriggerTiming> timing) {
  for (const TriggerDef& t : triggers_for(schema, table)) {
    if (t.enabled && has_event(t, event) && (!timing || t.timing == *timing)) return true;
  }
  return false;
}

std::unexpected<SqlError> refuse(std::string what) { return std::unexpected(SqlError::unsupported(std::move(what))); }

// The table the statement changes, or the refusal of its target.
std::expected<const TableSchema*, SqlError> resolve_target(const SchemaCache& schema, const std::string& written,
                                                           MutationEvent event) {
  const std::string name = ascii_lower(written);
  if (schema.get_matview(name) != nullptr) {
    return std::unexpected(
        SqlError::cannot_modify_view("materialized view '" + written + "' is read-only — use REFRESH MATERIALIZED VIEW"));
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(written));
  // Referential actions and row triggers have their places in the mutation
  // engine; until their executors exist such a table is refused here.
  const std::string verb(event_name(event));
  if (!table->foreign_keys.empty()) return refuse(verb + " of a table with FOREIGN KEY constraints");
  if (!schema.fk_children(table->name).empty()) return refuse(verb + " of a table referenced by a FOREIGN KEY");
  return table;
}

// The statement's WHERE and SET expressions made evaluable over a target
// row: subqueries that read no column of the target are replaced by their
// results, the others are computed per row from the slots.
class TargetExpressions {
 public:
  TargetExpressions(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, const CteBindings& ctes)
      : context_(write_query_context(txn, schema)),
        executor_(context_, ctes),
        chain_(BindingScope::for_source(table.name, std::nullopt, table.columns())),
        slots_(executor_, chain_) {}

  std::expected<void, SqlError> prepare(Expr& expr) {
    if (!has_subquery_in_conditional(expr)) {
      ROZ_EX_CHECK(rewrite_expr_in_place(expr, run_uncorrelated_subquery(executor_, chain_)));
    }
    return slots_.hoist(expr);
  }
  const SlotSource* slots() const { return slots_.empty() ? nullptr : &slots_; }

 private:
  QueryContext context_;
  SelectExecutor executor_;
  ScopeChain chain_;
  SubquerySlots slots_;
};

class MutationRun {
 public:
  MutationRun(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, std::span<const Value> params,
              const CteBindings& ctes)
      : txn_(txn),
        schema_(schema),
        table_(table),
        params_(params),
        cancel_(cancel_flag_of(txn.cancel_token())),
        resolver_(table.resolver()),
        expressions_(txn, schema, table, ctes) {}

  // The candidates the WHERE admits, in scan order, with their old rows.
  std::expected<std::vector<RowTarget>, SqlError> collect(const std::optional<Expr>& where) {
    std::optional<Expr> prepared = deep_copy(where);
    if (prepared) ROZ_EX_CHECK(expressions_.prepare(*prepared));
    ROZ_EX_TRY(candidates, scan_mutation_targets(txn_, table_, where ? &*where : nullptr));
    std::vector<RowTarget> targets;
    targets.reserve(candidates.size());
    for (MutationTarget& candidate : candidates) {
      ROZ_EX_CHECK(check_cancel(cancel_));
      if (prepared) {
        EvalContext context = row_context(*resolver_, candidate.row, cancel_);
        context.params = params_;
        ROZ_EX_TRY(verdict, evaluate(*prepared, EvalFrame(context, expressions_.slots())));
        if (!filter_accepts(verdict)) continue;
      }
      targets.push_back({std::move(candidate.key), std::move(candidate.row), std::nullopt});
    }
    return targets;
  }

  std::expected<void, SqlError> compute_new_rows(std::span<const Assignment> written, std::vector<RowTarget>& targets) {
    assignments_.reserve(written.size());
    for (const Assignment& a : written) {
      Assignment copy{a.column, deep_copy(a.value)};
      ROZ_EX_CHECK(expressions_.prepare(copy.value));
      assigned_.push_back(a.column);
      assignments_.push_back(std::move(copy));
    }
    for (RowTarget& target : targets) {
      ROZ_EX_CHECK(check_cancel(cancel_));
      ROZ_EX_TRY(row, new_row_of(target.old_row));
      target.new_row = std::move(row);
    }
    return {};
  }

  std::expected<ExecutionResult, SqlError> write(std::vector<RowTarget> targets,
                                                 const std::optional<std::vector<SelectColumn>>& returning) {
    schema_.mark_table_dirty(table_.name);
    if (has_ann_index(table_)) ROZ_EX_CHECK(drop_ann_segment_table(txn_, table_.name));
    const bool update = !assignments_.empty();
    FiringEvent event{update ? TriggerEventKind::Update : TriggerEventKind::Delete, assigned_};
    MutationTriggers triggers(TriggerEnv{txn_, schema_, nullptr}, table_, std::move(event),
                              [this](const Row& current) { return new_row_of(current); });
    ROZ_EX_CHECK(triggers.before_statement(targets));
    ROZ_EX_TRY(written, apply_row_mutation(txn_, table_, targets, triggers.active() ? &triggers : nullptr));
    ROZ_EX_CHECK(triggers.after_statement());
    if (!returning) return ExecutionResult::rows_affected(written);
    std::vector<ReturningPair> pairs;
    pairs.reserve(written);
    for (std::size_t i = 0; i < written; ++i) {
      pairs.push_back({std::move(targets[i].old_row), std::move(targets[i].new_row)});
    }
    ROZ_EX_TRY(rows, evaluate_returning(table_, *returning, pairs, cancel_));
    return ExecutionResult::rows(std::move(rows));
  }

 private:
  txn::WriteTxn& txn_;
  SchemaCache& schema_;
  const TableSchema& table_;
  std::span<const Value> params_;
  const json::CancelFlag* cancel_;
  std::expected<Row, SqlError> new_row_of(const Row& old_row) {
    return compute_updated_row(table_, assignments_, old_row, cancel_, expressions_.slots());
  }

  std::shared_ptr<const ColumnResolver> resolver_;
  TargetExpressions expressions_;
  std::vector<Assignment> assignments_;
  std::vector<std::string> assigned_;
};

// DELETE without WHERE or RETURNING: one clear per B-tree, the table's and
// each index's. Nothing references the table (resolve_target refused it
// otherwise) and it has no BEFORE or AFTER DELETE trigger, so no row has
// other work.
std::expected<ExecutionResult, SqlError> delete_all(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table) {
  schema.mark_table_dirty(table.name);
  if (has_ann_index(table)) ROZ_EX_CHECK(drop_ann_segment_table(txn, table.name));
  auto count = txn.clear_table(txn::name_bytes(table.name));
  if (!count) return std::unexpected(SqlError::storage(std::move(count.error())));
  for (const IndexDef& index : table.indexes) {
    auto cleared = txn.clear_table(txn::name_bytes(index_tree_name(table.name, index.name)));
    if (!cleared) return std::unexpected(SqlError::storage(std::move(cleared.error())));
  }
  return ExecutionResult::rows_affected(*count);
}

}  // namespace

std::expected<ExecutionResult, SqlError> execute_update(txn::WriteTxn& txn, SchemaCache& schema, const UpdateStmt& stmt,
                                                        std::span<const Value> params, const CteBindings& ctes) {
  if (const ViewDef* view = schema.get_view(ascii_lower(stmt.table))) {
    return update_through_view(txn, schema, *view, stmt, params, nullptr);
  }
  ROZ_EX_TRY(table, resolve_target(schema, stmt.table, MutationEvent::Update));
  for (const Assignment& a : stmt.assignments) {
    const auto position = table->find_column(a.column);
    if (!position) return std::unexpected(SqlError::column_not_found(a.column));
    const ColumnDef& c = table->columns()[*position];
    if (c.generated_kind) return std::unexpected(SqlError::cannot_update_generated_column(c.name));
  }
  MutationRun run(txn, schema, *table, params, ctes);
  ROZ_EX_TRY(targets, run.collect(stmt.where_clause));
  ROZ_EX_CHECK(run.compute_new_rows(stmt.assignments, targets));
  return run.write(std::move(targets), stmt.returning);
}

std::expected<ExecutionResult, SqlError> execute_delete(txn::WriteTxn& txn, SchemaCache& schema, const DeleteStmt& stmt,
                                                        std::span<const Value> params, const CteBindings& ctes) {
  if (const ViewDef* view = schema.get_view(ascii_lower(stmt.table))) {
    return delete_through_view(txn, schema, *view, stmt, nullptr);
  }
  ROZ_EX_TRY(table, resolve_target(schema, stmt.table, MutationEvent::Delete));
  if (!stmt.where_clause && !stmt.returning && !has_trigger(schema, table->name, MutationEvent::Delete, TriggerTiming::Before) &&
      !has_trigger(schema, table->name, MutationEvent::Delete, TriggerTiming::After)) {
    return delete_all(txn, schema, *table);
  }
  MutationRun run(txn, schema, *table, params, ctes);
  ROZ_EX_TRY(targets, run.collect(stmt.where_clause));
  return run.write(std::move(targets), stmt.returning);
}

}  // namespace roz::sql
