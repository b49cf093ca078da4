#include "sql/planner/compiled_select.h"

#include <utility>

#include "sql/executor/dml/dml.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/query/query.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/planner/cached_single_table.h"
#include "sql/planner/time_independence.h"

namespace roz::sql {
namespace {

bool select_list_has_window_function(const SelectStmt& select) {
  for (const SelectColumn& item : select.columns) {
    if (const auto* e = item.get_if<SelectColumn::ExprItem>(); e != nullptr && contains_window_function(e->expr)) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<const CompiledSelect> plan_if(bool time_independent) {
  if (!time_independent) return nullptr;
  return std::make_shared<const CompiledSelect>(true, std::nullopt, false);
}

}  // namespace

CompiledSelect::CompiledSelect(bool time_independent, std::optional<SingleTablePlan> single_table, bool compound,
                               std::optional<JoinPlan> join, bool keeps_index_order)
    : time_independent_(time_independent),
      single_table_(std::move(single_table)),
      compound_cache_(compound ? std::make_unique<CompoundArmCache>() : nullptr),
      join_(std::move(join)),
      join_cache_(join_ ? std::make_unique<JoinCache>() : nullptr),
      keeps_index_order_(keeps_index_order) {}

std::expected<ExecutionResult, SqlError> CompiledSelect::execute(ExecContext& context,
                                                                 const Statement& statement) const {
  const auto* query = statement.get_if<SelectQuery>();
  if (query == nullptr) return std::unexpected(SqlError::unsupported("CompiledSelect received non-SELECT statement"));
  if (context.write != nullptr) {
    QueryContext write = write_query_context(*context.write, context.schema);
    return execute_query(write, *query, CteBindings{});
  }
  if (!time_independent_) {
    ROZ_EX_TRY(result, run_body(context, *query));
    return ExecutionResult::rows(std::move(result));
  }
  const std::uint64_t generation = context.read->generation();
  if (auto hit = result_cache_.lookup(generation, context.parameters)) return ExecutionResult::rows(std::move(*hit));
  ROZ_EX_TRY(result, run_body(context, *query));
  result_cache_.admit(generation, context.parameters, result);
  return ExecutionResult::rows(std::move(result));
}

std::expected<QueryResult, SqlError> CompiledSelect::run_body(ExecContext& context, const SelectQuery& query) const {
  txn::ReadTxn& read = *context.read;
  if (single_table_) return execute_single_table(*single_table_, read);
  if (compound_cache_) {
    return execute_cached_compound(read, context.schema, query.body.as<CompoundSelect>(), *compound_cache_);
  }
  if (join_) return execute_cached_join(read, context.schema, query.body.as<SelectStmt>(), *join_, *join_cache_);
  QueryContext general(read, context.schema);
  const IndexOrderCacheScope scope(keeps_index_order_ ? &index_order_cache_ : nullptr,
                                   keeps_index_order_ ? &query.body.as<SelectStmt>() : nullptr,
                                   context.schema.generation());
  auto result = execute_query(general, query, CteBindings{});
  if (!result) return std::unexpected(std::move(result.error()));
  QueryResult rows;
  if (QueryResult* produced = result->query_result()) rows = std::move(*produced);
  return rows;
}

std::shared_ptr<const CompiledSelect> build_select_plan(const SchemaCache& schema, const SelectQuery& query) {
  TimeIndependenceTest test{schema, {}, {}};
  const bool time_independent = is_time_independent_query(test, query);
  if (query.recursive || !query.ctes.empty()) return plan_if(time_independent);
  if (query.body.is_data_modifying()) return nullptr;
  if (const auto* select = query.body.get_if<SelectStmt>()) {
    if (select_list_has_window_function(*select) || select_contains_subquery(*select) ||
        limit_holds_subquery(select->limit, select->offset)) {
      return plan_if(time_independent);
    }
    if (!select->joins.empty()) {
      return std::make_shared<const CompiledSelect>(time_independent, std::nullopt, false,
                                                    compile_join_plan(schema, *select));
    }
    return std::make_shared<const CompiledSelect>(time_independent, compile_single_table_select(schema, *select),
                                                  false, std::nullopt, true);
  }
  if (compile_compound(schema, query.body.as<CompoundSelect>())) {
    return std::make_shared<const CompiledSelect>(time_independent, std::nullopt, true);
  }
  return plan_if(time_independent);
}

}  // namespace roz::sql
