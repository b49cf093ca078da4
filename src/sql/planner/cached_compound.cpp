#include "sql/planner/cached_compound.h"

#include "sql/executor/cte_bindings.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/query/select.h"
#include "sql/executor/query/set_operation.h"
#include "sql/executor/query_context.h"
#include "sql/planner/plan_analysis.h"
#include "sql/planner/time_independence.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

const TableSchema* arm_table(const SchemaCache& schema, const SelectStmt& select) {
  const std::string name = ascii_lower(select.from);
  if (schema.get_view(name) != nullptr || schema.get_matview(name) != nullptr ||
      schema.aliases().find(name) != schema.aliases().end()) {
    return nullptr;
  }
  return schema.get_table(name);
}

std::optional<std::size_t> arm_width(const SchemaCache& schema, const SelectBody& arm) {
  if (!compile_compound_arm(schema, arm)) return std::nullopt;
  const SelectStmt& select = arm.as<SelectStmt>();
  const auto columns = select_list_columns(select.columns, arm_table(schema, select)->columns());
  return columns->size();
}

std::expected<QueryResult, SqlError> read_arm(QueryContext& context, const SelectBody& arm) {
  return execute_select(context, arm.as<SelectStmt>(), CteBindings{});
}

}  // namespace

bool compile_compound_arm(const SchemaCache& schema, const SelectBody& arm) {
  const auto* select = arm.get_if<SelectStmt>();
  if (select == nullptr) return false;
  if (!select->joins.empty() || !select->group_by.empty() || select->having || select->distinct ||
      select->where_clause || !select->order_by.empty() || select->limit || select->offset || select->from.empty() ||
      select->from_subquery || select->from_args || select->from_json_table) {
    return false;
  }
  for (const SelectColumn& item : select->columns) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>(); e != nullptr && contains_window_function(e->expr)) {
      return false;
    }
  }
  if (select_item_has_aggregate_or_subquery(select->columns)) return false;
  const TableSchema* table = arm_table(schema, *select);
  if (table == nullptr) return false;
  TimeIndependenceTest test{schema, {}, {}};
  if (!columns_are_time_independent(test, table->columns())) return false;
  return select_list_columns(select->columns, table->columns()).has_value();
}

bool compile_compound(const SchemaCache& schema, const CompoundSelect& compound) {
  if (!compound.order_by.empty() || compound.limit || compound.offset) return false;
  const auto left = arm_width(schema, *compound.left);
  const auto right = arm_width(schema, *compound.right);
  return left && right && *left == *right;
}

std::expected<QueryResult, SqlError> execute_cached_compound(txn::ReadTxn& txn, const SchemaCache& schema,
                                                             const CompoundSelect& compound, CompoundArmCache& cache) {
  QueryContext context(txn, schema);
  ROZ_EX_CHECK(check_cancel(context.cancel()));
  ROZ_EX_TRY(arms, cache.get(txn.generation(), [&]() -> std::expected<ArmRows, SqlError> {
    ROZ_EX_TRY(left, read_arm(context, *compound.left));
    ROZ_EX_TRY(right, read_arm(context, *compound.right));
    return ArmRows{std::move(left), std::move(right)};
  }));
  return execute_set_operation(schema, CteBindings{}, compound, arms->left, arms->right, context.cancel());
}

}  // namespace roz::sql
