#include "sql/executor/dml/dml.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "buffer/btree.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/session_cells.h"
#include "sql/executor/ddl/matviews.h"
#include "sql/executor/dml/conflict_row.h"
#include "sql/executor/dml/insert_copy.h"
#include "sql/executor/dml/insert_source.h"
#include "sql/executor/dml/returning.h"
#include "sql/executor/dml/update_delete.h"
#include "sql/executor/dml/view_dml.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/foreign_key/fk.h"
#include "sql/executor/query/query.h"
#include "sql/executor/write/auto_key.h"
#include "sql/executor/write/index_maintenance.h"
#include "sql/executor/write/row_assembly.h"
#include "sql/executor/write/row_checks.h"
#include "sql/executor/write/table_changes.h"
#include "sql/executor/write/table_triggers.h"
#include "sql/executor/write/triggers.h"
#include "sql/schema/catalog_source.h"
#include "sql/types/ascii_text.h"
#include "sql/types/coerce.h"

namespace roz::sql {

namespace {

constexpr std::size_t kMaxKeyBytes = buffer::btree::kMaxKeyLength;

bool has_defaults(const TableSchema& table) {
  return std::any_of(table.columns().begin(), table.columns().end(),
                     [](const ColumnDef& c) { return c.default_expr != nullptr; });
}

// DEFAULT VALUES arrives as one VALUES row without values: it names no
// column, so every column takes its default.
bool is_default_values(const InsertStmt& stmt) {
  const auto* values = stmt.source.get_if<InsertSource::Values>();
  return values != nullptr && values->rows.size() == 1 && values->rows[0].empty();
}

// A value's assignment builds a temporary that is written in parts and read
// back whole at once, which stalls on the store; the row's values are set in
// place instead: NULL, a value moved over (its source left NULL), a copy.
void set_null(Value& v) {
  if (v.is_null()) return;
  std::destroy_at(&v);
  std::construct_at(&v);
}

void move_over(Value& to, Value& from) {
  if (&to == &from) return;
  std::destroy_at(&to);
  std::construct_at(&to, std::move(from));
}

void copy_over(Value& to, const Value& from) {
  if (&to == &from) return;
  std::destroy_at(&to);
  std::construct_at(&to, from);
}

// `row` as `width` NULLs, assigning only the slots that hold a value.
void null_row(std::vector<Value>& row, std::size_t width) {
  row.resize(width);
  for (Value& v : row) set_null(v);
}

// The work one statement does once, and what its rows add up to.
class InsertRun {
 public:
  InsertRun(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table, const InsertStmt& stmt,
            std::span<const Value> params, RowScratch& scratch, const PreparedInsert* prepared, const CteBindings& ctes,
            std::vector<DeferredFkCheck>* deferred_fk)
      : txn_(txn),
        schema_(schema),
        table_(table),
        stmt_(stmt),
        params_(params),
        s_(scratch),
        prepared_(prepared),
        ctes_(ctes),
        deferred_fk_(deferred_fk),
        cancel_(cancel_flag_of(txn.cancel_token())),
        env_{txn, schema, deferred_fk} {}

  std::expected<ExecutionResult, SqlError> run();
  // The row of a `by_key` plan through the primary-key forms of ON
  // CONFLICT; none, with nothing written, when they do not serve it (a NULL
  // key to number, an absent key a secondary index must follow), and run()
  // then takes the row from the start.
  std::expected<std::optional<ExecutionResult>, SqlError> run_by_key();

 private:
  std::expected<void, SqlError> plan();
  std::expected<void, SqlError> insert_row(const std::vector<Expr>* values_row, const Row* source_row);
  std::expected<void, SqlError> fill_from_values(const std::vector<Expr>& exprs);
  std::expected<void, SqlError> fill_from_plan();
  std::expected<Value, SqlError> fitted(Value value, std::size_t column) const;
  std::expected<void, SqlError> check_not_null() const;
  std::expected<void, SqlError> encode_key();
  std::expected<void, SqlError> encode_stored_row();
  std::expected<void, SqlError> write_row();
  std::expected<void, SqlError> write_with_conflict();
  std::expected<void, SqlError> finish_row();
  std::expected<void, SqlError> insert_rows();
  std::expected<void, SqlError> begin_statement();

  txn::WriteTxn& txn_;
  SchemaCache& schema_;
  const TableSchema& table_;
  const InsertStmt& stmt_;
  std::span<const Value> params_;
  RowScratch& s_;
  const PreparedInsert* prepared_;
  const CteBindings& ctes_;
  std::vector<DeferredFkCheck>* deferred_fk_;
  const json::CancelFlag* cancel_;
  // Taken on first use: a row the primary-key forms of ON CONFLICT serve
  // may need none.
  const ColumnResolver& resolver() {
    if (!resolver_) resolver_ = table_.resolver();
    return *resolver_;
  }
  std::shared_ptr<const ColumnResolver> resolver_;
  TriggerEnv env_;

  std::span<const std::size_t> target_;
  std::vector<DefaultedColumn> defaults_;
  std::vector<GeneratedColumnStep> generated_own_;
  std::span<const GeneratedColumnStep> generated_;
  std::vector<std::size_t> after_own_;
  std::span<const std::size_t> after_write_;
  bool checks_ = false;
  bool single_integer_key_ = false;
  AutoKey auto_key_;
  // The written row is needed whole after the write: indexes, RETURNING.
  bool restore_ = false;
  bool lowest_tracked_ = false;
  bool key_seen_ = false;
  std::int64_t lowest_key_ = 0;
  std::uint64_t count_ = 0;
  std::optional<std::vector<ReturningPair>> returning_;
  std::shared_ptr<const ConflictPlan> conflict_;
  RowInsertTriggers row_triggers_;
  std::optional<StatementTriggers> statement_triggers_;
  // The UPDATE triggers of a DO UPDATE's updated rows.
  std::optional<MutationTriggers> update_triggers_;
  std::vector<NoActionCheck> no_action_;
  // AFTER row or statement triggers see each written row whole.
  bool after_triggers_ = false;
};

std::expected<void, SqlError> InsertRun::plan() {
  const auto& columns = table_.columns();
  if (prepared_ != nullptr) {
    target_ = prepared_->target;
  } else {
    s_.target_positions.clear();
    if (stmt_.columns.empty() && !is_default_values(stmt_)) {
      for (const ColumnDef& c : columns) s_.target_positions.push_back(c.position);
    } else {
      for (const std::string& name : stmt_.columns) {
        ROZ_EX_CHECK(push_column_position(columns, name, s_.target_positions));
      }
    }
    target_ = s_.target_positions;
    for (std::size_t p : target_) {
      if (columns[p].generated_kind)
        return std::unexpected(SqlError::cannot_insert_into_generated_column(columns[p].name));
    }
  }

  if (prepared_ != nullptr) {
    generated_ = prepared_->generated;
    after_write_ = prepared_->virtual_after_write;
    checks_ = prepared_->has_checks;
  } else {
    ROZ_EX_TRY(needs, analyze_virtual_column_needs(schema_, table_, stmt_));
    ROZ_EX_TRY(generated, collect_generated_columns_to_compute(table_, needs.before));
    generated_own_ = std::move(generated);
    after_own_ = std::move(needs.after);
    generated_ = generated_own_;
    after_write_ = after_own_;
    checks_ = has_check_constraints(table_);
  }
  if (prepared_ != nullptr ? prepared_->evaluate_defaults : has_defaults(table_)) {
    defaults_ = collect_defaulted_columns(columns, target_);
  }

  null_row(s_.row, columns.size());
  null_row(s_.key_values, table_.key_positions().size());
  null_row(s_.stored_values, table_.physical_width());

  if (stmt_.on_conflict) {
    if (prepared_ != nullptr && prepared_->conflict) {
      conflict_ = prepared_->conflict;
    } else {
      ROZ_EX_TRY(resolved, resolve_on_conflict(*stmt_.on_conflict, table_));
      conflict_ = std::make_shared<const ConflictPlan>(std::move(resolved));
    }
    if (conflict_->do_update() && has_update_triggers(schema_, table_.name)) {
      FiringEvent event{TriggerEventKind::Update, {}};
      for (const ResolvedAssignment& a : conflict_->assignments) {
        event.changed_columns.push_back(table_.columns()[a.column].name);
      }
      update_triggers_.emplace(env_, table_, std::move(event), nullptr, false);
    }
  }
  if (stmt_.returning) returning_.emplace();
  single_integer_key_ = has_single_integer_key(table_);
  lowest_tracked_ = single_integer_key_ && !stmt_.on_conflict;
  row_triggers_ = row_insert_trigger_presence(schema_, table_.name);
  if (has_statement_insert_triggers(schema_, table_.name)) {
    statement_triggers_.emplace(env_, table_.name, FiringEvent{TriggerEventKind::Insert, {}});
  }
  after_triggers_ = row_triggers_.after || statement_triggers_.has_value();
  restore_ = !table_.indexes.empty() || returning_.has_value() || after_triggers_ || update_triggers_.has_value();
  return {};
}

std::expected<ExecutionResult, SqlError> InsertRun::run() {
  if (has_ann_index(table_)) ROZ_EX_CHECK(drop_ann_segment_table(txn_, table_.name));
  ROZ_EX_CHECK(plan());
  ROZ_EX_CHECK(insert_rows());
  record_insert(schema_, table_.name, stmt_.on_conflict.has_value(), single_integer_key_, key_seen_, lowest_key_,
                count_);
  if (update_triggers_) ROZ_EX_CHECK(update_triggers_->after_statement());
  if (statement_triggers_) ROZ_EX_CHECK(statement_triggers_->end(table_.columns()));
  // The NO ACTION checks of rows a DO UPDATE changed, last of all.
  if (!no_action_.empty()) ROZ_EX_CHECK(run_no_action_checks(txn_, schema_, std::move(no_action_), deferred_fk_));
  if (!returning_) return ExecutionResult::rows_affected(count_);
  ROZ_EX_TRY(result, evaluate_returning(table_, *stmt_.returning, *returning_, cancel_));
  return ExecutionResult::rows(std::move(result));
}

std::expected<std::optional<ExecutionResult>, SqlError> InsertRun::run_by_key() {
  using Out = std::optional<ExecutionResult>;
  target_ = prepared_->target;
  null_row(s_.row, table_.columns().size());
  null_row(s_.key_values, table_.key_positions().size());
  null_row(s_.stored_values, table_.physical_width());
  single_integer_key_ = has_single_integer_key(table_);
  ROZ_EX_CHECK(check_cancel(cancel_));
  ROZ_EX_CHECK(fill_from_plan());
  if (single_integer_key_ && s_.row[table_.primary_key()[0]].is_null()) return Out();
  ROZ_EX_CHECK(check_not_null());
  ROZ_EX_CHECK(encode_key());
  ROZ_EX_CHECK(encode_stored_row());
  const ConflictPlan& conflict = *prepared_->conflict;
  if (conflict_needs_full_row(table_, conflict)) restore_row_from_parts(table_, s_.key_values, s_.stored_values, s_.row);
  const ProposedRow proposed{s_.key_bytes, s_.row_bytes, s_.row, s_.key_values, &s_.spare_bytes};
  ROZ_EX_TRY(outcome, execute_on_conflict_by_key(txn_, schema_, table_, proposed, conflict, cancel_));
  if (!outcome) return Out();
  // A replaced row marked its table when it was written; a row left as it
  // was changes nothing.
  if (outcome->kind == ConflictOutcome::Kind::Inserted) {
    record_insert(schema_, table_.name, true, single_integer_key_, false, 0, 0);
  }
  return Out(ExecutionResult::rows_affected(outcome->kind == ConflictOutcome::Kind::Skipped ? 0 : 1));
}

// The BEFORE statement triggers: INSERT ones, then the UPDATE ones of a
// DO UPDATE.
std::expected<void, SqlError> InsertRun::begin_statement() {
  if (statement_triggers_) ROZ_EX_CHECK(statement_triggers_->begin());
  if (update_triggers_) ROZ_EX_CHECK(update_triggers_->before_statement({}));
  return {};
}

// A SELECT source runs whole before the BEFORE statement triggers, and so
// do the subqueries of VALUES rows; the rows are then evaluated one by one.
std::expected<void, SqlError> InsertRun::insert_rows() {
  if (const auto* query = stmt_.source.get_if<SelectQuery>()) {
    QueryContext context = write_query_context(txn_, schema_, deferred_fk_);
    ROZ_EX_TRY(result, execute_query(context, *query, ctes_));
    const QueryResult rows = take_rows(std::move(result));
    ROZ_EX_CHECK(check_source_column_count(rows.columns.size(), target_.size()));
    ROZ_EX_CHECK(begin_statement());
    for (const Row& row : rows.rows) ROZ_EX_CHECK(insert_row(nullptr, &row));
    return {};
  }
  const auto& written = stmt_.source.as<InsertSource::Values>().rows;
  ROZ_EX_TRY(prepared, prepare_values_rows(written, txn_, schema_, deferred_fk_, ctes_, params_));
  ROZ_EX_CHECK(begin_statement());
  for (const std::vector<Expr>& exprs : prepared ? *prepared : written) ROZ_EX_CHECK(insert_row(&exprs, nullptr));
  return {};
}

std::expected<Value, SqlError> InsertRun::fitted(Value value, std::size_t column) const {
  return coerce_to_column_type(std::move(value), table_.columns()[column].data_type, table_.strict);
}

std::expected<void, SqlError> InsertRun::fill_from_values(const std::vector<Expr>& exprs) {
  if (exprs.size() != target_.size()) {
    return std::unexpected(SqlError::invalid_value("expected " + std::to_string(target_.size()) + " values, got " +
                                                   std::to_string(exprs.size())));
  }
  for (std::size_t k = 0; k < exprs.size(); ++k) {
    const Expr& e = exprs[k];
    Value value;
    if (const auto* literal = e.get_if<Expr::Literal>()) {
      value = literal->value;
    } else if (const auto* parameter = e.get_if<Expr::Parameter>()) {
      if (parameter->number == 0 || parameter->number > params_.size()) {
        return std::unexpected(SqlError::parse("unbound parameter $" + std::to_string(parameter->number)));
      }
      value = params_[parameter->number - 1];
    } else {
      EvalContext context;
      context.params = params_;
      context.cancel = cancel_;
      ROZ_EX_TRY(computed, evaluate(e, context));
      value = std::move(computed);
    }
    ROZ_EX_TRY(converted, fit_written_value(e, std::move(value), table_.columns()[target_[k]], table_.strict));
    s_.row[target_[k]] = std::move(converted);
  }
  return {};
}

std::expected<void, SqlError> InsertRun::fill_from_plan() {
  for (const PreparedInsert::FillEntry& entry : *prepared_->fill) {
    if (const auto* literal = std::get_if<PreparedInsert::FillEntry::Literal>(&entry.source)) {
      copy_over(s_.row[entry.column], literal->value);
      continue;
    }
    const auto& parameter = std::get<PreparedInsert::FillEntry::Parameter>(entry.source);
    if (parameter.index >= params_.size()) {
      return std::unexpected(SqlError::parse("unbound parameter $" + std::to_string(parameter.index + 1)));
    }
    const Value& bound = params_[parameter.index];
    if (bound.is_null() || bound.data_type() == parameter.expected) {
      copy_over(s_.row[entry.column], bound);
    } else {
      ROZ_EX_TRY(converted, fitted(bound, entry.column));
      s_.row[entry.column] = std::move(converted);
    }
  }
  return {};
}

std::expected<void, SqlError> InsertRun::check_not_null() const {
  const auto& columns = table_.columns();
  if (prepared_ != nullptr) {
    for (std::uint16_t p : prepared_->not_null) {
      if (s_.row[p].is_null()) return std::unexpected(SqlError::not_null_violation(columns[p].name));
    }
    return {};
  }
  return check_row_not_null(table_, s_.row);
}

std::expected<void, SqlError> InsertRun::encode_key() {
  const auto& key = table_.key_positions();
  for (std::size_t i = 0; i < key.size(); ++i) move_over(s_.key_values[i], s_.row[key[i]]);
  s_.key_bytes.clear();
  if (prepared_ != nullptr && prepared_->integer_key && s_.key_values.size() == 1 &&
      s_.key_values[0].kind() == ValueKind::Integer) {
    encode_key_integer(kTagInteger, s_.key_values[0].as_integer(), s_.key_bytes);
  } else {
    for (const Value& v : s_.key_values) ROZ_EX_CHECK(encode_stored_key_value(v, s_.key_bytes));
  }
  if (lowest_tracked_ && s_.key_values.size() == 1 && s_.key_values[0].kind() == ValueKind::Integer) {
    const std::int64_t k = s_.key_values[0].as_integer();
    lowest_key_ = key_seen_ ? std::min(lowest_key_, k) : k;
    key_seen_ = true;
  }
  return {};
}

std::expected<void, SqlError> InsertRun::encode_stored_row() {
  for (std::uint16_t slot : table_.dropped_positions()) {
    if (slot < s_.stored_values.size()) set_null(s_.stored_values[slot]);
  }
  const auto& value_columns = table_.value_columns();
  const auto& slots = table_.value_column_slots();
  for (std::size_t i = 0; i < value_columns.size(); ++i) {
    const std::size_t p = value_columns[i];
    if (table_.columns()[p].generated_kind == GeneratedKind::Virtual) {
      set_null(s_.stored_values[slots[i]]);
    } else {
      move_over(s_.stored_values[slots[i]], s_.row[p]);
    }
  }
  if (prepared_ != nullptr && prepared_->row_template) {
    ROZ_EX_CHECK(encode_row_with_template(*prepared_->row_template, s_.stored_values, s_.row_bytes));
  } else {
    ROZ_EX_CHECK(encode_row(s_.stored_values, s_.row_bytes));
  }
  if (s_.key_bytes.size() > kMaxKeyBytes) {
    return std::unexpected(SqlError::key_too_large(s_.key_bytes.size(), kMaxKeyBytes));
  }
  if (s_.row_bytes.size() > kMaxEncodedRowBytes) {
    return std::unexpected(SqlError::row_too_large(s_.row_bytes.size(), kMaxEncodedRowBytes));
  }
  return {};
}

std::expected<void, SqlError> InsertRun::write_row() {
  auto stored = txn_.insert_new(txn::name_bytes(table_.name), s_.key_bytes, s_.row_bytes);
  if (!stored) return std::unexpected(SqlError::storage(std::move(stored.error())));
  if (!*stored) return std::unexpected(SqlError::duplicate_key());
  return {};
}

std::expected<void, SqlError> InsertRun::insert_row(const std::vector<Expr>* values_row, const Row* source_row) {
  ROZ_EX_CHECK(check_cancel(cancel_));
  if (prepared_ == nullptr || !prepared_->keep_row) std::fill(s_.row.begin(), s_.row.end(), Value::null());
  if (values_row == nullptr) {
    ROZ_EX_CHECK(place_source_row(*source_row, s_.row, target_, table_));
  } else if (prepared_ != nullptr && prepared_->fill) {
    ROZ_EX_CHECK(fill_from_plan());
  } else {
    ROZ_EX_CHECK(fill_from_values(*values_row));
  }
  for (const DefaultedColumn& d : defaults_) {
    ROZ_EX_TRY(value, evaluate_standalone(*d.column->default_expr, cancel_));
    if (value.is_null()) continue;
    ROZ_EX_TRY(converted, fitted(std::move(value), d.position));
    s_.row[d.position] = std::move(converted);
  }
  if (single_integer_key_) {
    Value& key = s_.row[table_.primary_key()[0]];
    if (key.is_null()) {
      ROZ_EX_TRY(next, auto_key_.next(txn_, table_.name));
      key = Value::integer(next);
    }
  }
  for (const GeneratedColumnStep& g : generated_) {
    ROZ_EX_TRY(value, eval_compiled_generated(g.pattern, *g.expr, s_.row, resolver(), cancel_));
    ROZ_EX_TRY(converted, fitted(std::move(value), g.position));
    s_.row[g.position] = std::move(converted);
  }
  ROZ_EX_CHECK(check_not_null());
  if (checks_) ROZ_EX_CHECK(check_row_constraints(table_, resolver(), s_.row, cancel_));
  // With ON CONFLICT the foreign keys are checked once the row is known to
  // be written (execute_on_conflict_update).
  if (!table_.foreign_keys.empty() && !conflict_) {
    ROZ_EX_CHECK(check_child_foreign_keys(txn_, schema_, table_, s_.row, s_.probe_bytes, deferred_fk_));
  }
  if (row_triggers_.before) {
    // The trigger sees a copy: it cannot change the row written.
    ROZ_EX_CHECK(fire_triggers(env_, table_.name, TriggerTiming::Before, FiringEvent{TriggerEventKind::Insert, {}},
                               std::nullopt, s_.row, table_.columns()));
  }
  ROZ_EX_CHECK(encode_key());
  ROZ_EX_CHECK(encode_stored_row());
  if (conflict_) return write_with_conflict();
  ROZ_EX_CHECK(write_row());
  if (restore_) restore_row_from_parts(table_, s_.key_values, s_.stored_values, s_.row);
  if (!table_.indexes.empty()) ROZ_EX_CHECK(insert_index_entries(txn_, table_, s_.row, s_.key_values));
  return finish_row();
}

// An inserted row: its VIRTUAL columns for RETURNING and AFTER triggers,
// the count, the returned row, the AFTER row triggers and the NEW
// transition row.
std::expected<void, SqlError> InsertRun::finish_row() {
  if (returning_ || after_triggers_) ROZ_EX_CHECK(compute_generated_columns(table_, after_write_, s_.row, cancel_));
  ++count_;
  if (returning_) returning_->push_back({std::nullopt, s_.row});
  if (statement_triggers_) statement_triggers_->add(std::nullopt, s_.row);
  if (row_triggers_.after) {
    ROZ_EX_CHECK(fire_triggers(env_, table_.name, TriggerTiming::After, FiringEvent{TriggerEventKind::Insert, {}},
                               std::nullopt, s_.row, table_.columns()));
  }
  return {};
}

std::expected<void, SqlError> InsertRun::write_with_conflict() {
  if (restore_ || conflict_needs_full_row(table_, *conflict_)) {
    restore_row_from_parts(table_, s_.key_values, s_.stored_values, s_.row);
  }
  const ProposedRow proposed{s_.key_bytes, s_.row_bytes, s_.row, s_.key_values, &s_.spare_bytes};
  ROZ_EX_TRY(outcome, execute_on_conflict_update(txn_, schema_, table_, proposed, *conflict_, resolver(), cancel_,
                                                 returning_.has_value(), deferred_fk_,
                                                 update_triggers_ ? &*update_triggers_ : nullptr, &no_action_));
  switch (outcome.kind) {
    case ConflictOutcome::Kind::Inserted: return finish_row();
    case ConflictOutcome::Kind::Skipped: return {};
    case ConflictOutcome::Kind::Updated:
      // No INSERT trigger fires for an updated row.
      ++count_;
      if (returning_ && outcome.change) {
        returning_->push_back({std::move(outcome.change->first), std::move(outcome.change->second)});
      }
      return {};
  }
  return {};
}

}  // namespace

std::expected<ExecutionResult, SqlError> execute_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                                        std::span<const Value> params, RowScratch& scratch,
                                                        const PreparedInsert* prepared, const CteBindings& ctes,
                                                        std::vector<DeferredFkCheck>* deferred_fk) {
  // A view takes the INSERT only through an enabled INSTEAD OF INSERT row
  // trigger; a materialised view never.
  const std::string name = ascii_lower(stmt.table);
  if (const ViewDef* view = schema.get_view(name)) {
    if (has_insert_trigger(schema, name, TriggerTiming::InsteadOf, TriggerGranularity::ForEachRow)) {
      return insert_through_view(txn, schema, *view, stmt, params, ctes, deferred_fk);
    }
    return std::unexpected(SqlError::cannot_modify_view(stmt.table));
  }
  if (schema.get_matview(name) != nullptr) {
    return std::unexpected(matview_is_read_only(stmt.table));
  }
  const TableSchema* table = schema.get_table(name);
  if (table == nullptr) return std::unexpected(SqlError::table_not_found(stmt.table));
  if (prepared == nullptr) {
    ROZ_EX_TRY(copied, try_table_copy(txn, schema, stmt, ctes));
    if (copied) return std::move(*copied);
  }
  return InsertRun(txn, schema, *table, stmt, params, scratch, prepared, ctes, deferred_fk).run();
}

std::expected<ExecutionResult, SqlError> execute_planned_insert(txn::WriteTxn& txn, SchemaCache& schema,
                                                                const TableSchema& table, const InsertStmt& stmt,
                                                                std::span<const Value> params, RowScratch& scratch,
                                                                const PreparedInsert& prepared,
                                                                std::vector<DeferredFkCheck>* deferred_fk) {
  const CteBindings no_ctes;  // outlives the run, which keeps a reference
  InsertRun run(txn, schema, table, stmt, params, scratch, &prepared, no_ctes, deferred_fk);
  if (prepared.by_key) {
    ROZ_EX_TRY(direct, run.run_by_key());
    if (direct) return std::move(*direct);
  }
  return run.run();
}

std::expected<ExecutionResult, SqlError> execute_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                                        std::span<const Value> params, const CteBindings& ctes,
                                                        std::vector<DeferredFkCheck>* deferred_fk) {
  ScratchLease lease;
  return execute_insert(txn, schema, stmt, params, lease.scratch(), nullptr, ctes, deferred_fk);
}

std::expected<ExecutionResult, SqlError> execute_data_changing_body(txn::WriteTxn& txn, SchemaCache& schema,
                                                                    const SelectBody& body, const CteBindings& ctes,
                                                                    std::vector<DeferredFkCheck>* deferred_fk) {
  if (const auto* insert = body.get_if<InsertStmt>()) {
    return execute_insert(txn, schema, *insert, statement_parameters(), ctes, deferred_fk);
  }
  if (const auto* update = body.get_if<UpdateStmt>()) {
    return execute_update(txn, schema, *update, statement_parameters(), ctes, deferred_fk);
  }
  if (const auto* del = body.get_if<DeleteStmt>()) {
    return execute_delete(txn, schema, *del, statement_parameters(), ctes, deferred_fk);
  }
  return std::unexpected(SqlError::internal_fault("a query body that changes no data"));
}

QueryContext write_query_context(txn::WriteTxn& txn, SchemaCache& schema,
                                 std::vector<DeferredFkCheck>* deferred_fk) {
  QueryContext context(txn, schema);
  context.set_data_changing_runner([&txn, &schema, deferred_fk](const SelectBody& body, const CteBindings& ctes) {
    return execute_data_changing_body(txn, schema, body, ctes, deferred_fk);
  });
  return context;
}

}  // namespace roz::sql
