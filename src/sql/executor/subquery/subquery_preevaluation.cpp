#include "sql/executor/subquery/subquery_preevaluation.h"

#include <algorithm>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/subquery/outer_binder.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

namespace {

std::expected<void, SqlError> rewrite_optional(std::optional<Expr>& expr, const SubqueryHandler& handler) {
  if (!expr) return {};
  return rewrite_expr_in_place(*expr, handler);
}

}  // namespace

SubqueryHandler run_every_subquery(const SelectExecutor& executor) {
  return [&executor](const SelectStmt& query) -> std::expected<std::optional<RowSet>, SqlError> {
    ROZ_EX_TRY(rows, executor(query));
    return std::optional<RowSet>(std::move(rows));
  };
}

SubqueryHandler run_uncorrelated_subquery(const SelectExecutor& executor, std::span<const BindingScope> chain) {
  return [&executor, chain](const SelectStmt& query) -> std::expected<std::optional<RowSet>, SqlError> {
    Expr probe = Expr::ScalarSubquery{Box<SelectStmt>(deep_copy(query))};
    ROZ_EX_TRY(positions, subquery_outer_positions(executor.context().schema(), executor.ctes(), probe, chain,
                                                   executor.context().cancel()));
    if (positions) return std::optional<RowSet>();
    ROZ_EX_TRY(rows, executor(query));
    return std::optional<RowSet>(std::move(rows));
  };
}

bool limit_holds_subquery(const std::optional<Expr>& limit, const std::optional<Expr>& offset) {
  return (limit && contains_subquery(*limit)) || (offset && contains_subquery(*offset));
}

std::expected<void, SqlError> pre_evaluate_limit_subqueries(std::optional<Expr>& limit, std::optional<Expr>& offset,
                                                            const SelectExecutor& executor) {
  const SubqueryHandler handler = run_every_subquery(executor);
  ROZ_EX_CHECK(rewrite_optional(limit, handler));
  return rewrite_optional(offset, handler);
}

bool source_arguments_hold_subquery(const SelectStmt& stmt) {
  if (stmt.from_json_table && contains_subquery(stmt.from_json_table->source)) return true;
  if (!stmt.from_args) return false;
  return std::any_of(stmt.from_args->begin(), stmt.from_args->end(), [](const Expr& e) { return contains_subquery(e); });
}

std::expected<void, SqlError> pre_evaluate_source_subqueries(SelectStmt& stmt, const SelectExecutor& executor) {
  const SubqueryHandler handler = run_every_subquery(executor);
  if (stmt.from_args) {
    for (Expr& arg : *stmt.from_args) ROZ_EX_CHECK(rewrite_expr_in_place(arg, handler));
  }
  if (stmt.from_json_table) ROZ_EX_CHECK(rewrite_expr_in_place(stmt.from_json_table->source, handler));
  return {};
}

std::expected<SelectStmt, SqlError> pre_evaluate_subqueries(const SelectStmt& stmt, const SelectExecutor& executor) {
  const SubqueryHandler handler = run_every_subquery(executor);
  SelectStmt out = deep_copy(stmt);
  ROZ_EX_CHECK(rewrite_optional(out.where_clause, handler));
  ROZ_EX_CHECK(rewrite_optional(out.having, handler));
  for (std::size_t i = 0; i < out.columns.size(); ++i) {
    auto* item = out.columns[i].get_if<SelectColumn::ExprItem>();
    if (item == nullptr) continue;
    ROZ_EX_CHECK(rewrite_expr_in_place(item->expr, handler));
    const auto& written = stmt.columns[i].as<SelectColumn::ExprItem>();
    item->alias = select_item_output_name(written.alias, written.expr, item->expr);
  }
  for (OrderByItem& item : out.order_by) ROZ_EX_CHECK(rewrite_expr_in_place(item.expr, handler));
  for (JoinClause& join : out.joins) ROZ_EX_CHECK(rewrite_optional(join.on_clause, handler));
  for (Expr& g : out.group_by) ROZ_EX_CHECK(rewrite_expr_in_place(g, handler));
  return out;
}

}  // namespace roz::sql
