#include "sql/executor/grouping/group_by.h"

#include <optional>
#include <utility>

#include "sql/eval/collation_rules.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/grouping.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/order_keys.h"
#include "sql/executor/order/row_sort.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/row_key_set.h"
#include "sql/executor/row_set.h"

namespace roz::sql {

namespace {

// One ORDER BY item of the grouped output: an output column, or an
// expression evaluated per group.
struct OrderPlan {
  std::optional<std::size_t> output;
};

std::vector<std::string> output_names(std::span<const SelectColumn> items) {
  std::vector<std::string> names;
  for (const SelectColumn& item : items) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>()) {
      names.push_back(select_item_name(*e));
    } else if (item.is<SelectColumn::AllColumns>()) {
      names.emplace_back("*");
    } else if (item.is<SelectColumn::AllFromOld>()) {
      names.emplace_back("old.*");
    } else {
      names.emplace_back("new.*");
    }
  }
  return names;
}

}  // namespace

std::expected<QueryResult, SqlError> execute_group_by(std::vector<Row> rows, std::span<const ColumnDef> input_columns,
                                                      const SelectStmt& stmt, const json::CancelFlag* token,
                                                      const SlotSource* hook) {
  return execute_group_by(std::span<const Row>(rows), input_columns, stmt, token, hook);
}

std::expected<QueryResult, SqlError> execute_group_by(std::span<const Row> rows,
                                                      std::span<const ColumnDef> input_columns,
                                                      const SelectStmt& stmt, const json::CancelFlag* token,
                                                      const SlotSource* hook) {
  ROZ_EX_CHECK(check_cancel(token));
  const ColumnResolver input_resolver(input_columns);
  ROZ_EX_TRY(keys, resolve_group_by_keys(stmt.group_by, stmt.columns, input_resolver));
  ROZ_EX_TRY(grouped, group_rows(rows, keys, input_resolver, token, hook));
  const std::vector<GroupRows> groups(grouped.begin(), grouped.end());
  return execute_group_by_over_groups(groups, input_columns, stmt, token, hook);
}

std::expected<QueryResult, SqlError> execute_group_by_over_groups(std::span<const GroupRows> groups,
                                                                  std::span<const ColumnDef> input_columns,
                                                                  const SelectStmt& stmt,
                                                                  const json::CancelFlag* token,
                                                                  const SlotSource* hook) {
  const ColumnResolver input_resolver(input_columns);
  const std::size_t input_width = input_columns.size();
  const std::vector<ColumnDef> output_columns = build_output_columns(stmt.columns, input_columns);
  const ColumnResolver output_resolver(output_columns);
  std::vector<OrderPlan> plan;
  std::vector<std::uint8_t> order_collations;
  for (const OrderByItem& item : stmt.order_by) {
    ROZ_EX_TRY(position, resolve_order_by_key(item, output_resolver));
    plan.push_back({position});
    order_collations.push_back(
        position ? collation_at(output_resolver.collations(), *position)
                 : static_cast<std::uint8_t>(expression_collation(item.expr, input_resolver).value_or(Collation::Binary)));
  }

  std::vector<Row> out;
  std::vector<SortKey> order_keys;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    ROZ_EX_CHECK(check_cancel_at(token, g));
    const GroupRows group = groups[g];
    Row row;
    row.reserve(stmt.columns.size());
    for (const SelectColumn& item : stmt.columns) {
      const auto* e = item.get_if<SelectColumn::ExprItem>();
      if (e == nullptr) return std::unexpected(SqlError::unsupported("SELECT * with GROUP BY"));
      ROZ_EX_TRY(value, eval_group_expr(e->expr, input_resolver, group, input_width, token, hook));
      row.push_back(std::move(value));
    }
    if (stmt.having) {
      auto verdict = eval_group_expr(*stmt.having, input_resolver, group, input_width, token, hook);
      if (!verdict && verdict.error().kind() == SqlErrorKind::ColumnNotFound) {
        verdict = having_over_output_row(*stmt.having, output_resolver, row, input_resolver, group, input_width, token,
                                         hook);
      }
      if (!verdict) return std::unexpected(std::move(verdict.error()));
      if (!condition_is_true(*verdict)) continue;
    }
    if (!stmt.order_by.empty()) {
      SortKey key;
      key.reserve(plan.size());
      for (std::size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].output) {
          key.push_back(row[*plan[i].output]);
          continue;
        }
        ROZ_EX_TRY(value, eval_group_expr(stmt.order_by[i].expr, input_resolver, group, input_width, token, hook));
        key.push_back(std::move(value));
      }
      order_keys.push_back(std::move(key));
    }
    out.push_back(std::move(row));
  }

  if (stmt.distinct) {
    RowKeySet seen(select_list_collations(stmt.columns, input_resolver), out.size());
    std::size_t kept = 0;
    for (std::size_t r = 0; r < out.size(); ++r) {
      ROZ_EX_CHECK(check_cancel_at(token, r));
      if (!seen.insert(out[r])) continue;
      if (kept != r) {
        out[kept] = std::move(out[r]);
        if (!order_keys.empty()) order_keys[kept] = std::move(order_keys[r]);
      }
      ++kept;
    }
    ROZ_EX_CHECK(check_cancel(token));
    out.resize(kept);
    if (!order_keys.empty()) order_keys.resize(kept);
  }
  if (!stmt.order_by.empty()) ROZ_EX_CHECK(sort_rows_by_keys(out, order_keys, stmt.order_by, order_collations, token));
  ROZ_EX_CHECK(check_cancel(token));
  ROZ_EX_CHECK(apply_offset_limit(out, stmt.limit, stmt.offset, token));
  ROZ_EX_CHECK(check_cancel(token));
  return QueryResult{output_names(stmt.columns), std::move(out)};
}

}  // namespace roz::sql
