#include "sql/executor/dml/view_dml.h"

#include <string>
#include <utility>

#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/dml/dml.h"
#include "sql/executor/dml/insert_source.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/query/query.h"
#include "sql/executor/write/triggers.h"
#include "sql/stmt/deep_copy.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

// SELECT * FROM the view, with the statement's condition when it has one.
SelectQuery view_target_query(const std::string& view, const std::optional<Expr>& where) {
  auto select = std::make_unique<SelectStmt>();
  select->columns.push_back(SelectColumn::AllColumns{});
  select->from = view;
  select->where_clause = deep_copy(where);
  SelectQuery q;
  q.body = Box<SelectStmt>(select.release());
  return q;
}

struct ViewRows {
  std::vector<std::string> names;
  std::vector<Row> rows;
};

// The view's rows that `where` admits, under its working column names.
std::expected<ViewRows, SqlError> select_view_rows(txn::WriteTxn& txn, SchemaCache& schema, const ViewDef& view,
                                                   const std::optional<Expr>& where,
                                                   std::vector<DeferredFkCheck>* deferred_fk) {
  QueryContext context = write_query_context(txn, schema, deferred_fk);
  ROZ_EX_TRY(result, execute_query(context, view_target_query(view.name, where), CteBindings{}));
  ViewRows out;
  out.names = view.column_aliases;
  if (QueryResult* rows = result.query_result()) {
    if (out.names.empty()) out.names = std::move(rows->columns);
    out.rows = std::move(rows->rows);
  }
  return out;
}

std::expected<void, SqlError> check_width(const Row& row, std::size_t names) {
  if (row.size() != names) {
    return std::unexpected(SqlError::unsupported("view source row width does not match column aliases"));
  }
  return {};
}

std::expected<Value, SqlError> values_item(const Expr& e, std::span<const Value> params,
                                           const json::CancelFlag* cancel) {
  if (const auto* literal = e.get_if<Expr::Literal>()) return literal->value;
  if (const auto* parameter = e.get_if<Expr::Parameter>()) {
    if (parameter->number == 0 || parameter->number > params.size()) {
      return std::unexpected(SqlError::parse("unbound parameter $" + std::to_string(parameter->number)));
    }
    return params[parameter->number - 1];
  }
  return evaluate_standalone(e, cancel);
}

}  // namespace

std::expected<ExecutionResult, SqlError> insert_through_view(txn::WriteTxn& txn, SchemaCache& schema,
                                                             const ViewDef& view, const InsertStmt& stmt,
                                                             std::span<const Value> params, const CteBindings& ctes,
                                                             std::vector<DeferredFkCheck>* deferred_fk) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::vector<std::string> names = view.column_aliases;
  if (names.empty()) {
    ROZ_EX_TRY(all, select_view_rows(txn, schema, view, std::nullopt, deferred_fk));
    names = std::move(all.names);
  }
  const std::vector<ColumnDef> columns = view_column_defs(names);
  std::vector<std::size_t> target;
  if (stmt.columns.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) target.push_back(i);
  } else {
    for (const std::string& name : stmt.columns) {
      // A name given twice in the view is found at its later ordinal.
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (equals_ignoring_ascii_case(columns[i].name, name)) found = i;
      }
      if (!found) return std::unexpected(SqlError::column_not_found(name));
      target.push_back(*found);
    }
  }

  std::vector<Row> sources;
  if (const auto* query = stmt.source.get_if<SelectQuery>()) {
    QueryContext context = write_query_context(txn, schema, deferred_fk);
    ROZ_EX_TRY(result, execute_query(context, *query, ctes));
    QueryResult rows = take_rows(std::move(result));
    ROZ_EX_CHECK(check_source_column_count(rows.columns.size(), target.size()));
    sources = std::move(rows.rows);
  } else {
    for (const std::vector<Expr>& exprs : stmt.source.as<InsertSource::Values>().rows) {
      if (exprs.size() != target.size()) {
        return std::unexpected(SqlError::invalid_value("expected " + std::to_string(target.size()) + " values, got " +
                                                       std::to_string(exprs.size())));
      }
      Row row;
      row.reserve(exprs.size());
      for (const Expr& e : exprs) {
        ROZ_EX_TRY(value, values_item(e, params, cancel));
        row.push_back(std::move(value));
      }
      sources.push_back(std::move(row));
    }
  }

  const TriggerEnv env{txn, schema, deferred_fk};
  const FiringEvent event{TriggerEventKind::Insert, {}};
  std::uint64_t count = 0;
  for (Row& source : sources) {
    ROZ_EX_CHECK(check_cancel(cancel));
    Row new_row(names.size(), Value::null());
    for (std::size_t k = 0; k < source.size(); ++k) new_row[target[k]] = std::move(source[k]);
    ROZ_EX_CHECK(fire_triggers(env, view.name, TriggerTiming::InsteadOf, event, std::nullopt, std::move(new_row),
                               columns));
    ++count;
  }
  return ExecutionResult::rows_affected(count);
}

std::expected<ExecutionResult, SqlError> update_through_view(txn::WriteTxn& txn, SchemaCache& schema,
                                                             const ViewDef& view, const UpdateStmt& stmt,
                                                             std::span<const Value> params,
                                                             std::vector<DeferredFkCheck>* deferred_fk) {
  if (!has_row_triggers(schema, view.name, TriggerTiming::InsteadOf, FiringEvent{TriggerEventKind::Update, {}})) {
    return std::unexpected(SqlError::cannot_modify_view(stmt.table));
  }
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_TRY(selected, select_view_rows(txn, schema, view, stmt.where_clause, deferred_fk));
  const std::vector<ColumnDef> columns = view_column_defs(selected.names);
  const ColumnResolver resolver{std::span<const ColumnDef>(columns)};
  std::vector<std::size_t> positions;
  FiringEvent event{TriggerEventKind::Update, {}};
  for (const Assignment& a : stmt.assignments) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < selected.names.size() && !found; ++i) {
      if (equals_ignoring_ascii_case(selected.names[i], a.column)) found = i;
    }
    if (!found) return std::unexpected(SqlError::column_not_found(a.column));
    positions.push_back(*found);
    event.changed_columns.push_back(a.column);
  }
  const TriggerEnv env{txn, schema, deferred_fk};
  std::uint64_t count = 0;
  for (Row& old_row : selected.rows) {
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_CHECK(check_width(old_row, selected.names.size()));
    Row new_row = old_row;
    EvalContext context = row_context(resolver, old_row, cancel);
    context.params = params;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      ROZ_EX_TRY(value, evaluate(stmt.assignments[i].value, context));
      new_row[positions[i]] = std::move(value);
    }
    ROZ_EX_CHECK(fire_triggers(env, view.name, TriggerTiming::InsteadOf, event, std::move(old_row),
                               std::move(new_row), columns));
    ++count;
  }
  return ExecutionResult::rows_affected(count);
}

std::expected<ExecutionResult, SqlError> delete_through_view(txn::WriteTxn& txn, SchemaCache& schema,
                                                             const ViewDef& view, const DeleteStmt& stmt,
                                                             std::vector<DeferredFkCheck>* deferred_fk) {
  const FiringEvent event{TriggerEventKind::Delete, {}};
  if (!has_row_triggers(schema, view.name, TriggerTiming::InsteadOf, event)) {
    return std::unexpected(SqlError::cannot_modify_view(stmt.table));
  }
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_TRY(selected, select_view_rows(txn, schema, view, stmt.where_clause, deferred_fk));
  const std::vector<ColumnDef> columns = view_column_defs(selected.names);
  const TriggerEnv env{txn, schema, deferred_fk};
  std::uint64_t count = 0;
  for (Row& old_row : selected.rows) {
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_CHECK(check_width(old_row, selected.names.size()));
    ROZ_EX_CHECK(fire_triggers(env, view.name, TriggerTiming::InsteadOf, event, std::move(old_row), std::nullopt,
                               columns));
    ++count;
  }
  return ExecutionResult::rows_affected(count);
}

}  // namespace roz::sql
