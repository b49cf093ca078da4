#include "sql/executor/query/select_pipeline.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/group_by.h"
#include "sql/executor/grouping/group_evaluation.h"
#include "sql/executor/grouping/grouping.h"
#include "sql/executor/grouping/window.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/row_sort.h"
#include "sql/executor/order/sort_keys.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/row_key_set.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {

namespace {

bool names_output_column(const OrderByItem& item) { return item.output_ordinal || item.output_name; }

std::expected<void, SqlError> check_order_by_positions(const PipelineContext& context) {
  const SelectStmt& stmt = context.stmt;
  if (std::none_of(stmt.order_by.begin(), stmt.order_by.end(), [](const OrderByItem& i) { return i.output_ordinal; })) {
    return {};
  }
  const std::size_t outputs = build_output_columns(stmt.columns, context.input_columns).size();
  for (const OrderByItem& item : stmt.order_by) {
    if (item.output_ordinal && *item.output_ordinal >= outputs) {
      return std::unexpected(order_by_position_error(*item.output_ordinal));
    }
  }
  return {};
}

std::expected<void, SqlError> filter_where(std::vector<Row>& rows, const Expr& where, const PipelineContext& context) {
  std::optional<ColumnResolver> built;
  const ColumnResolver& resolver =
      context.input_resolver != nullptr ? *context.input_resolver : built.emplace(context.input_columns);
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ROZ_EX_CHECK(check_cancel_at(context.cancel, r));
    EvalContext eval = row_context(resolver, rows[r], context.cancel);
    eval.session_zone = context.session_zone;
    ROZ_EX_TRY(verdict, evaluate(where, EvalFrame(eval, context.subquery_evaluator)));
    if (!condition_is_true(verdict)) continue;
    if (kept != r) rows[kept] = std::move(rows[r]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

bool has_expr_item(const SelectStmt& stmt, bool (*test)(const Expr&)) {
  return std::any_of(stmt.columns.begin(), stmt.columns.end(), [&](const SelectColumn& item) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    return e != nullptr && test(e->expr);
  });
}

bool holds_aggregate(const Expr& e) { return contains_aggregate(e, false); }

bool aggregates(const SelectStmt& stmt) {
  return !stmt.group_by.empty() || stmt.having || has_expr_item(stmt, holds_aggregate) ||
         std::any_of(stmt.order_by.begin(), stmt.order_by.end(),
                     [](const OrderByItem& item) { return holds_aggregate(item.expr); });
}

// Sorts rows by their key vectors, only as far as LIMIT + OFFSET needs, and
// cuts them.
std::expected<void, SqlError> order_by_keys_and_cut(std::vector<Row>& rows, std::vector<SortKey>& keys,
                                                    std::span<const std::uint8_t> collations,
                                                    const PipelineContext& context) {
  const SelectStmt& stmt = context.stmt;
  if (!stmt.limit) {
    ROZ_EX_CHECK(sort_rows_by_keys(rows, keys, stmt.order_by, collations, context.cancel));
  } else {
    ROZ_EX_TRY(k, ordered_row_budget(*stmt.limit, stmt.offset ? &*stmt.offset : nullptr, context.cancel));
    if (k == 0) {
      rows.clear();
    } else if (k >= rows.size()) {
      ROZ_EX_CHECK(sort_rows_by_keys(rows, keys, stmt.order_by, collations, context.cancel));
    } else {
      ROZ_EX_CHECK(partial_sort_by_keys(rows, keys, stmt.order_by, collations, k, context.cancel));
      truncate_rows(rows, k);
    }
  }
  return apply_offset_limit(rows, stmt.limit, stmt.offset, context.cancel);
}

std::expected<QueryResult, SqlError> distinct_path(std::vector<Row> rows, const PipelineContext& context) {
  const SelectStmt& stmt = context.stmt;
  const json::CancelFlag* token = context.cancel;
  const ColumnResolver resolver(context.input_columns);
  const std::vector<ColumnDef> output = build_output_columns(stmt.columns, context.input_columns);
  std::optional<std::vector<SortKey>> keys;
  if (!stmt.order_by.empty()) {
    ROZ_EX_TRY(computed, input_sort_keys(rows, stmt.order_by, resolver, token, context.subquery_evaluator));
    keys = std::move(computed);
  }
  ROZ_EX_TRY(projected, project_rows(std::move(rows), context.input_columns, stmt.columns, token,
                                     context.subquery_evaluator));
  if (keys) ROZ_EX_CHECK(fill_output_sort_keys(*keys, projected.rows, stmt.order_by, output, token));
  ROZ_EX_CHECK(check_cancel(token));
  RowKeySet seen(select_list_collations(stmt.columns, resolver), std::min<std::size_t>(projected.rows.size(), 1024));
  std::vector<SortKey> kept_keys;
  ROZ_EX_CHECK(retain_first_distinct(projected.rows, seen, keys ? &*keys : nullptr, kept_keys, token));
  ROZ_EX_CHECK(check_cancel(token));
  if (!stmt.order_by.empty()) {
    ROZ_EX_TRY(collations, sort_key_collations(stmt.order_by, context.input_columns, output));
    ROZ_EX_CHECK(sort_rows_by_keys(projected.rows, kept_keys, stmt.order_by, collations, token));
  }
  ROZ_EX_CHECK(apply_offset_limit(projected.rows, stmt.limit, stmt.offset, token));
  ROZ_EX_CHECK(check_cancel(token));
  return projected;
}

std::expected<QueryResult, SqlError> output_keys_path(std::vector<Row> rows, const PipelineContext& context) {
  const SelectStmt& stmt = context.stmt;
  const json::CancelFlag* token = context.cancel;
  const std::vector<ColumnDef> output = build_output_columns(stmt.columns, context.input_columns);
  const ColumnResolver resolver(context.input_columns);
  ROZ_EX_TRY(keys, input_sort_keys(rows, stmt.order_by, resolver, token, context.subquery_evaluator));
  ROZ_EX_TRY(projected, project_rows(std::move(rows), context.input_columns, stmt.columns, token,
                                     context.subquery_evaluator));
  ROZ_EX_CHECK(fill_output_sort_keys(keys, projected.rows, stmt.order_by, output, token));
  ROZ_EX_TRY(collations, sort_key_collations(stmt.order_by, context.input_columns, output));
  ROZ_EX_CHECK(order_by_keys_and_cut(projected.rows, keys, collations, context));
  ROZ_EX_CHECK(check_cancel(token));
  return projected;
}

std::expected<QueryResult, SqlError> plain_path(std::vector<Row> rows, const PipelineContext& context) {
  const SelectStmt& stmt = context.stmt;
  const std::span<const OrderByItem> order = context.ordered ? std::span<const OrderByItem>() : stmt.order_by;
  static const std::optional<Expr> no_offset;
  const std::optional<Expr>& offset = context.ordered && context.offset_applied ? no_offset : stmt.offset;
  ROZ_EX_CHECK(sort_and_limit_rows(rows, order, context.input_columns, stmt.limit, offset, context.cancel,
                                   context.subquery_evaluator));
  ROZ_EX_TRY(projected, project_rows(std::move(rows), context.input_columns, stmt.columns, context.cancel,
                                     context.subquery_evaluator, context.input_resolver));
  ROZ_EX_CHECK(check_cancel(context.cancel));
  return projected;
}

// A windowed query that also groups: one row per group (its first row, and
// the values of the aggregates as further slots) goes to the window stage.
std::expected<QueryResult, SqlError> window_path(std::vector<Row> rows, const PipelineContext& context) {
  const SelectStmt& stmt = context.stmt;
  const json::CancelFlag* token = context.cancel;
  const ColumnResolver resolver(context.input_columns);
  SelectStmt copy = deep_copy(stmt);
  std::vector<Expr> found;
  for (SelectColumn& item : copy.columns) {
    auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) continue;
    std::string written = e->alias ? std::string() : expr_to_sql(e->expr);
    const std::size_t before = found.size();
    collect_aggregates(e->expr, found, context.row_width, resolver);
    if (!e->alias && found.size() != before && expr_to_sql(e->expr) != written) e->alias = std::move(written);
  }
  for (OrderByItem& item : copy.order_by) collect_aggregates(item.expr, found, context.row_width, resolver);
  if (found.empty() && stmt.group_by.empty() && !stmt.having) {
    return evaluate_windows(std::move(rows), context, run_select_pipeline);
  }

  if (std::any_of(stmt.columns.begin(), stmt.columns.end(),
                  [](const SelectColumn& item) { return !item.is<SelectColumn::ExprItem>(); })) {
    return std::unexpected(SqlError::unsupported("SELECT * with GROUP BY"));
  }
  ROZ_EX_CHECK(check_cancel(token));
  ROZ_EX_TRY(keys, resolve_group_by_keys(stmt.group_by, stmt.columns, resolver));
  for (const Expr* key : keys) {
    if (contains_window_function(*key)) return std::unexpected(SqlError::unsupported("window functions in GROUP BY"));
  }
  ROZ_EX_TRY(groups, group_rows(rows, keys, resolver, token, context.subquery_evaluator));
  std::vector<Row> grouped;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    ROZ_EX_CHECK(check_cancel_at(token, g));
    const Group& group = groups[g];
    if (stmt.having) {
      ROZ_EX_TRY(keep, eval_having_for_group(*stmt.having, stmt.columns, context.input_columns, resolver, group,
                                             context.row_width, token, context.subquery_evaluator));
      if (!keep) continue;
    }
    Row row = group.empty() ? Row(context.row_width) : *group.front();
    row.reserve(row.size() + found.size());
    for (const Expr& aggregate : found) {
      ROZ_EX_TRY(value, eval_group_expr(aggregate, resolver, group, context.row_width, token,
                                        context.subquery_evaluator));
      row.push_back(std::move(value));
    }
    grouped.push_back(std::move(row));
  }
  copy.where_clause.reset();
  copy.group_by.clear();
  copy.having.reset();
  const PipelineContext widened{context.input_columns,      copy,           context.row_width + found.size(),
                                token,                      context.subquery_evaluator, context.session_zone,
                                true};
  return evaluate_windows(std::move(grouped), widened, run_select_pipeline);
}

}  // namespace

std::expected<QueryResult, SqlError> run_select_pipeline(std::vector<Row> rows, const PipelineContext& context) {
  const SelectStmt& stmt = context.stmt;
  ROZ_EX_CHECK(check_cancel(context.cancel));
  ROZ_EX_CHECK(check_order_by_positions(context));
  if (!context.where_applied && stmt.where_clause) ROZ_EX_CHECK(filter_where(rows, *stmt.where_clause, context));
  ROZ_EX_CHECK(check_cancel(context.cancel));
  if (has_expr_item(stmt, contains_window_function)) return window_path(std::move(rows), context);
  if (aggregates(stmt)) {
    return execute_group_by(std::move(rows), context.input_columns, stmt, context.cancel,
                            context.subquery_evaluator);
  }
  if (stmt.distinct) return distinct_path(std::move(rows), context);
  ROZ_EX_CHECK(check_cancel(context.cancel));
  if (!context.ordered && std::any_of(stmt.order_by.begin(), stmt.order_by.end(), names_output_column)) {
    return output_keys_path(std::move(rows), context);
  }
  return plain_path(std::move(rows), context);
}

}  // namespace roz::sql
