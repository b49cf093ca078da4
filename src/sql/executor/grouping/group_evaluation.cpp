#include "sql/executor/grouping/group_evaluation.h"

#include <utility>

#include "sql/convert/expr_tree_walk.h"
#include "sql/eval/collation_rules.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/grouping.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/query/output_columns.h"
#include "sql/stmt/aggregate_function.h"

namespace roz::sql {

namespace {

bool is_aggregate_call(const Expr& e) {
  if (e.is<Expr::CountStar>()) return true;
  const auto* call = e.get_if<Expr::Function>();
  return call != nullptr && is_aggregate_function(call->name, call->args.size());
}

}  // namespace

void collect_aggregates(Expr& expr, std::vector<Expr>& aggregates, std::size_t slot_base,
                        const ColumnResolver& resolver) {
  walk_expr_tree(
      expr,
      [&](Expr& e) {
        if (!is_aggregate_call(e)) return WalkAction::Continue;
        const Collation collation = expression_collation(e, resolver).value_or(Collation::Binary);
        Expr slot = Expr::InputRef{slot_base + aggregates.size(), collation};
        aggregates.push_back(std::exchange(e, std::move(slot)));
        return WalkAction::SkipChildren;
      },
      [](SelectStmt&) { return WalkAction::SkipChildren; });
}

std::expected<bool, SqlError> eval_having_for_group(const Expr& having, std::span<const SelectColumn> select_list,
                                                    std::span<const ColumnDef> input_columns,
                                                    const ColumnResolver& resolver, GroupRows group,
                                                    std::size_t row_width, const json::CancelFlag* token,
                                                    const SlotSource* hook) {
  auto verdict = eval_group_expr(having, resolver, group, row_width, token, hook);
  if (!verdict && verdict.error().kind() == SqlErrorKind::ColumnNotFound) {
    std::vector<SelectColumn> items;
    Row values;
    for (const SelectColumn& item : select_list) {
      const auto* e = item.get_if<SelectColumn::ExprItem>();
      if (e == nullptr || contains_window_function(e->expr)) continue;
      ROZ_EX_TRY(value, eval_group_expr(e->expr, resolver, group, row_width, token, hook));
      values.push_back(std::move(value));
      items.push_back(SelectColumn::ExprItem{e->expr.clone(), e->alias});
    }
    const std::vector<ColumnDef> output = build_output_columns(items, input_columns);
    const ColumnResolver output_resolver(output);
    verdict = having_over_output_row(having, output_resolver, values, resolver, group, row_width, token, hook);
  }
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return condition_is_true(*verdict);
}

}  // namespace roz::sql
