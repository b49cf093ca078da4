#include "sql/executor/subquery/subquery_pipeline.h"

#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/query/select_pipeline.h"
#include "sql/executor/subquery/expr_rewriter.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/stmt/deep_copy.h"

namespace roz::sql {

std::expected<QueryResult, SqlError> run_pipeline_with_subqueries(const SelectStmt& stmt, ScopeChain chain,
                                                                  std::vector<Row> rows,
                                                                  std::span<const ColumnDef> input_columns,
                                                                  const SelectExecutor& executor) {
  const SubqueryHandler uncorrelated = run_uncorrelated_subquery(executor, chain);
  SubquerySlots slots(executor, chain);
  auto prepare = [&](Expr& e) -> std::expected<void, SqlError> {
    if (!has_subquery_in_conditional(e)) ROZ_EX_CHECK(rewrite_expr_in_place(e, uncorrelated));
    return slots.hoist(e);
  };
  SelectStmt copy = deep_copy(stmt);
  for (std::size_t i = 0; i < copy.columns.size(); ++i) {
    auto* item = copy.columns[i].get_if<SelectColumn::ExprItem>();
    if (item == nullptr) continue;
    ROZ_EX_CHECK(prepare(item->expr));
    const auto& written = stmt.columns[i].as<SelectColumn::ExprItem>();
    item->alias = select_item_output_name(written.alias, written.expr, item->expr);
  }
  if (copy.where_clause) ROZ_EX_CHECK(prepare(*copy.where_clause));
  for (OrderByItem& item : copy.order_by) ROZ_EX_CHECK(prepare(item.expr));
  for (Expr& g : copy.group_by) ROZ_EX_CHECK(prepare(g));
  if (copy.having) ROZ_EX_CHECK(prepare(*copy.having));
  const PipelineContext pipeline{input_columns, copy, input_columns.size(), executor.context().cancel(),
                                 slots.empty() ? nullptr : &slots, nullptr, false};
  return run_select_pipeline(std::move(rows), pipeline);
}

}  // namespace roz::sql
