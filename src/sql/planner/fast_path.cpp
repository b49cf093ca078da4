#include "sql/planner/fast_path.h"

#include <algorithm>

#include "sql/executor/query/output_columns.h"

namespace roz::sql {
namespace {

template <class Plan>
std::expected<std::optional<FastPath>, SqlError> wrap(std::expected<std::optional<Plan>, SqlError> recognised) {
  if (!recognised) return std::unexpected(std::move(recognised.error()));
  if (!*recognised) return std::optional<FastPath>();
  return std::optional<FastPath>(FastPath{std::make_unique<Plan>(std::move(**recognised))});
}

}  // namespace

std::expected<FastPath, SqlError> plan_fast_path(const SelectStmt& select, const TableSchema& table,
                                                 const json::CancelFlag* cancel) {
  const bool names_outputs = std::any_of(select.order_by.begin(), select.order_by.end(), [](const OrderByItem& item) {
    return item.output_name || item.output_ordinal;
  });
  if (names_outputs) {
    const std::vector<ColumnDef> outputs = build_output_columns(select.columns, table.columns());
    const ColumnResolver resolver(outputs);
    for (const OrderByItem& item : select.order_by) {
      if (auto resolved = resolve_order_by_key(item, resolver); !resolved) {
        return std::unexpected(std::move(resolved.error()));
      }
    }
  }
  if (select.columns.size() == 1 && !select.where_clause && select.group_by.empty() && !select.having) {
    const auto* item = select.columns.front().get_if<SelectColumn::ExprItem>();
    if (item != nullptr && item->expr.is<Expr::CountStar>()) return FastPath{FastPath::CountFromCatalog{}};
  }
  // The first recogniser that gives a plan or an error decides.
  std::expected<std::optional<FastPath>, SqlError> found = wrap(plan_stream_aggregate(select, table, cancel));
  if (found && !*found) found = wrap(plan_stream_group_by(select, table));
  if (found && !*found) found = wrap(plan_ann_topk(select, table));
  if (found && !*found) found = wrap(plan_vector_topk(select, table));
  if (found && !*found) {
    if (auto ordered = plan_index_order(select, table)) {
      found = std::optional<FastPath>(FastPath{std::make_unique<IndexOrderPlan>(std::move(*ordered))});
    }
  }
  if (found && !*found) found = wrap(plan_topk_scan(select, table));
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  return FastPath{FastPath::Plain{scan_row_limit(select, table)}};
}

std::string_view fast_path_label(const FastPath& path) {
  return std::visit(
      [](const auto& plan) -> std::string_view {
        using P = std::remove_cvref_t<decltype(plan)>;
        if constexpr (std::is_same_v<P, FastPath::CountFromCatalog>) return "COUNT(*) FROM CATALOG";
        if constexpr (std::is_same_v<P, std::unique_ptr<StreamAggregatePlan>>) {
          return "STREAM AGGREGATE (fused scan+aggregate)";
        }
        if constexpr (std::is_same_v<P, std::unique_ptr<StreamGroupByPlan>>) return "STREAM GROUP BY (fused scan+group)";
        if constexpr (std::is_same_v<P, std::unique_ptr<AnnTopkPlan>>) return "ANN TOP-K (approximate index)";
        if constexpr (std::is_same_v<P, std::unique_ptr<VectorTopkPlan>>) return "VECTOR TOP-K (exact, streaming)";
        if constexpr (std::is_same_v<P, std::unique_ptr<IndexOrderPlan>>) {
          if (plan->k == IndexOrderPlan::kEveryRow) {
            return plan->descending ? "INDEX ORDER DESC (index walk, no sort)" : "INDEX ORDER (index walk, no sort)";
          }
          return plan->descending ? "INDEX ORDER DESC (index walk, stops at LIMIT)"
                                  : "INDEX ORDER (index walk, stops at LIMIT)";
        }
        if constexpr (std::is_same_v<P, std::unique_ptr<TopkPlan>>) {
          if (plan->key_walk) {
            return plan->descending ? "PRIMARY KEY ORDER DESC (key walk, stops at LIMIT)"
                                    : "PRIMARY KEY ORDER (key walk, stops at LIMIT)";
          }
          return "TOPK SCAN (fused scan+filter+sort+limit)";
        }
        return "";
      },
      path.node);
}

}  // namespace roz::sql
