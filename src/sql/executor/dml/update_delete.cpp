#include "sql/executor/dml/update_delete.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/ddl/matviews.h"
#include "sql/executor/dml/dml.h"
#include "sql/executor/dml/fused_delete.h"
#include "sql/executor/dml/range_update.h"
#include "sql/executor/dml/returning.h"
#include "sql/executor/dml/view_dml.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/from/named_sources.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/subquery/binding_scope.h"
#include "sql/executor/subquery/expr_rewriter.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/executor/write/mutation_batch.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/executor/write/row_mutation.h"
#include "sql/executor/write/table_changes.h"
#include "sql/executor/write/triggers.h"
#include "sql/schema/catalog_source.h"
#include "sql/schema/index_fill.h"
#include "sql/stmt/deep_copy.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// The table the statement changes, or the refusal of its target.
std::expected<const TableSchema*, SqlError> resolve_target(const SchemaCache& schema, const std::string& written) {
  const std::string name = ascii_lower(written);
  if (schema.get_matview(name) != nullptr) {
    return std::unexpected(matview_is_read_only(written));
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(written));
  return table;
}

// The statement's WHERE and SET expressions made evaluable over a target
// row: subqueries that read no column of the target are replaced by their
// results, the others are computed per row from the slots.
class TargetExpressions {
 public:
  TargetExpressions(QueryContext context, const TableSchema& table, const CteBindings& ctes)
      : context_(std::move(context)),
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

// A stopped transaction refuses with the failure it stopped with, a set
// token with Interrupted, before anything reads through it.
std::expected<void, SqlError> usable(const txn::WriteTxn& txn) {
  switch (txn.state()) {
    case txn::WriteTxnState::Active: break;
    case txn::WriteTxnState::Interrupted: return std::unexpected(SqlError::interrupted());
    case txn::WriteTxnState::IdSpaceExhausted:
      return std::unexpected(SqlError::storage(io::StorageError::TxnIdExhausted{}));
    case txn::WriteTxnState::Failed: return std::unexpected(SqlError::storage(io::StorageError::TransactionFailed{}));
  }
  return check_cancel(cancel_flag_of(txn.cancel_token()));
}

class MutationRun {
 public:
  MutationRun(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, std::span<const Value> params,
              const CteBindings& ctes, std::vector<DeferredFkCheck>* deferred_fk)
      : txn_(txn),
        schema_(schema),
        table_(table),
        params_(params),
        deferred_fk_(deferred_fk),
        ctes_(ctes),
        cancel_(cancel_flag_of(txn.cancel_token())),
        resolver_(table.resolver()),
        expressions_(write_query_context(txn, schema), table, ctes) {}

  // The candidates the WHERE admits, in scan order, with their old rows;
  // with `keys_only` (nothing of the statement reads them) without them
  // where the WHERE can be decided during the scan.
  std::expected<std::vector<RowTarget>, SqlError> collect(const std::optional<Expr>& where, bool keys_only = false) {
    std::optional<Expr> prepared = deep_copy(where);
    if (prepared) ROZ_EX_CHECK(expressions_.prepare(*prepared));
    auto admits = [&](const Row& row) -> std::expected<bool, SqlError> {
      if (!prepared) return true;
      EvalContext context = row_context(*resolver_, row, cancel_);
      context.params = params_;
      ROZ_EX_TRY(verdict, evaluate(*prepared, EvalFrame(context, expressions_.slots())));
      return filter_accepts(verdict);
    };
    // A WHERE that reads nothing but the row decides during the scan, so
    // rows it refuses are never copied; per-row subqueries read the
    // database and run once the walk is over.
    const bool during_scan = prepared && expressions_.slots() == nullptr;
    ROZ_EX_TRY(candidates, scan_mutation_targets(txn_, table_, where ? &*where : nullptr,
                                                 during_scan ? admits : TargetTest(), keys_only && during_scan));
    std::vector<RowTarget> targets;
    targets.reserve(candidates.size());
    for (MutationTarget& candidate : candidates) {
      if (!during_scan) {
        ROZ_EX_CHECK(check_cancel(cancel_));
        ROZ_EX_TRY(admitted, admits(candidate.row));
        if (!admitted) continue;
      }
      targets.push_back({std::move(candidate.key), std::move(candidate.row), std::nullopt});
    }
    return targets;
  }

  // The assignments made evaluable over a target row. Called once the
  // targets are collected, before anything is written.
  std::expected<MutationRequest, SqlError> update_request(std::span<const Assignment> written) {
    TargetExpressions* expressions = &expressions_;
    if (set_reads_snapshot(written)) {
      ROZ_EX_CHECK(usable(txn_));
      snapshot_.emplace(txn_.read_view());
      ROZ_EX_CHECK(check_cancel(cancel_));
      snapshot_expressions_.emplace(QueryContext(*snapshot_, schema_), table_, ctes_);
      expressions = &*snapshot_expressions_;
    }
    MutationRequest request;
    request.kind = MutationKind::Update;
    request.assignments.reserve(written.size());
    for (const Assignment& a : written) {
      Assignment copy{a.column, deep_copy(a.value)};
      ROZ_EX_CHECK(expressions->prepare(copy.value));
      request.assignments.push_back(std::move(copy));
    }
    request.slots = expressions->slots();
    return request;
  }

  // The batch through the row mutation engine, then the NO ACTION checks
  // its referential actions left for the end of the statement.
  std::expected<ExecutionResult, SqlError> write(MutationRequest request, std::vector<RowTarget> targets,
                                                 const std::optional<std::vector<SelectColumn>>& returning) {
    ROZ_EX_TRY(plan, prepare_mutation_batch(TriggerEnv{txn_, schema_, deferred_fk_}, table_, std::move(request),
                                            std::move(targets), returning.has_value(), true));
    std::vector<NoActionCheck> no_action;
    ROZ_EX_TRY(outcome, apply_row_mutation(txn_, schema_, std::move(plan), no_action, deferred_fk_));
    ROZ_EX_CHECK(run_no_action_checks(txn_, schema_, std::move(no_action), deferred_fk_));
    if (!returning) return ExecutionResult::rows_affected(outcome.affected_count);
    ROZ_EX_TRY(rows, evaluate_returning(table_, *returning, outcome.returning_rows, cancel_));
    return ExecutionResult::rows(std::move(rows));
  }

 private:
  // Whether the SET subqueries read a snapshot of the state before the
  // statement. A row that triggers or referential actions change before it
  // is written has its new row computed again, after other rows were
  // written; its subqueries must still see the table as the statement found
  // it. Without such work every new row is computed before the first write
  // and the transaction itself is that state.
  bool set_reads_snapshot(std::span<const Assignment> written) const {
    bool has_subquery = false;
    for (const Assignment& a : written) has_subquery = has_subquery || contains_subquery(a.value);
    if (!has_subquery) return false;
    return has_mutation_trigger(schema_, table_.name, MutationKind::Update, TriggerTiming::Before) ||
           has_mutation_trigger(schema_, table_.name, MutationKind::Update, TriggerTiming::After) ||
           !schema_.fk_children(table_.name).empty() || !table_.foreign_keys.empty();
  }

  txn::WriteTxn& txn_;
  SchemaCache& schema_;
  const TableSchema& table_;
  std::span<const Value> params_;
  std::vector<DeferredFkCheck>* deferred_fk_;
  const CteBindings& ctes_;
  const json::CancelFlag* cancel_;
  std::shared_ptr<const ColumnResolver> resolver_;
  TargetExpressions expressions_;
  // Declared before the expressions that read it, so that it outlives them.
  std::optional<txn::ReadTxn> snapshot_;
  std::optional<TargetExpressions> snapshot_expressions_;
};

// DELETE without WHERE of a table nothing references and without DELETE
// triggers: no row has other work, so one clear per B-tree, the table's and
// each index's. With RETURNING, only when the table has no foreign keys of
// its own; the rows are read before the clear.
bool deletes_all(const SchemaCache& schema, const TableSchema& table, const DeleteStmt& stmt) {
  return !stmt.where_clause && (!stmt.returning || table.foreign_keys.empty()) &&
         schema.fk_children(table.name).empty() && schema.fk_children(ascii_lower(stmt.table)).empty() &&
         !has_mutation_trigger(schema, table.name, MutationKind::Delete, TriggerTiming::Before) &&
         !has_mutation_trigger(schema, table.name, MutationKind::Delete, TriggerTiming::After);
}

// Whether a DELETE's removed row has work beyond its index entries:
// triggers (transition tables included), the re-read and referential
// actions of a table with foreign keys on either side, RETURNING.
bool delete_row_has_work(const SchemaCache& schema, const TableSchema& table, const DeleteStmt& stmt) {
  return stmt.returning || !table.foreign_keys.empty() || !schema.fk_children(table.name).empty() ||
         !schema.fk_children(ascii_lower(stmt.table)).empty() ||
         has_mutation_trigger(schema, table.name, MutationKind::Delete);
}

std::expected<ExecutionResult, SqlError> delete_all(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table,
                                                    const std::optional<std::vector<SelectColumn>>& returning) {
  schema.mark_table_dirty(table.name);
  if (has_ann_index(table)) ROZ_EX_CHECK(drop_ann_segment_table(txn, table.name));
  std::vector<ReturningPair> removed;
  if (returning) {
    ROZ_EX_TRY(rows, scan_mutation_targets(txn, table, nullptr));
    removed.reserve(rows.size());
    for (MutationTarget& row : rows) removed.push_back({std::move(row.row), std::nullopt});
  }
  if (!returning || !removed.empty()) {
    auto count = txn.clear_table(txn::name_bytes(table.name));
    if (!count) return std::unexpected(SqlError::storage(std::move(count.error())));
    for (const IndexDef& index : table.indexes) {
      auto cleared = txn.clear_table(txn::name_bytes(index_tree_name(table.name, index.name)));
      if (!cleared) return std::unexpected(SqlError::storage(std::move(cleared.error())));
    }
    if (!returning) return ExecutionResult::rows_affected(*count);
  }
  ROZ_EX_TRY(rows, evaluate_returning(table, *returning, removed, cancel_flag_of(txn.cancel_token())));
  return ExecutionResult::rows(std::move(rows));
}

}  // namespace

std::expected<ExecutionResult, SqlError> execute_update(txn::WriteTxn& txn, SchemaCache& schema, const UpdateStmt& stmt,
                                                        std::span<const Value> params, const CteBindings& ctes,
                                                        std::vector<DeferredFkCheck>* deferred_fk) {
  if (const ViewDef* view = schema.get_view(ascii_lower(stmt.table))) {
    return update_through_view(txn, schema, *view, stmt, params, deferred_fk);
  }
  ROZ_EX_TRY(table, resolve_target(schema, stmt.table));
  for (const Assignment& a : stmt.assignments) {
    const auto position = table->find_column(a.column);
    if (!position) return std::unexpected(SqlError::column_not_found(a.column));
    const ColumnDef& c = table->columns()[*position];
    if (c.generated_kind) return std::unexpected(SqlError::cannot_update_generated_column(c.name));
  }
  ROZ_EX_TRY(direct, write_updated_rows(txn, schema, stmt, *table, params));
  if (direct) return ExecutionResult::rows_affected(*direct);
  MutationRun run(txn, schema, *table, params, ctes, deferred_fk);
  ROZ_EX_TRY(targets, run.collect(stmt.where_clause));
  ROZ_EX_TRY(request, run.update_request(stmt.assignments));
  return run.write(std::move(request), std::move(targets), stmt.returning);
}

std::expected<ExecutionResult, SqlError> execute_delete(txn::WriteTxn& txn, SchemaCache& schema, const DeleteStmt& stmt,
                                                        std::span<const Value> params, const CteBindings& ctes,
                                                        std::vector<DeferredFkCheck>* deferred_fk) {
  if (const ViewDef* view = schema.get_view(ascii_lower(stmt.table))) {
    return delete_through_view(txn, schema, *view, stmt, deferred_fk);
  }
  ROZ_EX_TRY(table, resolve_target(schema, stmt.table));
  if (deletes_all(schema, *table, stmt)) return delete_all(txn, schema, *table, stmt.returning);
  const bool row_has_work = delete_row_has_work(schema, *table, stmt);
  ROZ_EX_TRY(judged, delete_judged_in_place(txn, schema, *table, stmt, !row_has_work));
  if (judged) return ExecutionResult::rows_affected(*judged);
  MutationRun run(txn, schema, *table, params, ctes, deferred_fk);
  // Only the keys are collected when nothing reads the targets' old rows.
  ROZ_EX_TRY(targets, run.collect(stmt.where_clause, table->indexes.empty() && !row_has_work));
  return run.write(MutationRequest{}, std::move(targets), stmt.returning);
}

}  // namespace roz::sql
