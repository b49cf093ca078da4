#include "sql/executor/query/query.h"

#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/executor/query/cte.h"
#include "sql/executor/query/cte_inlining.h"
#include "sql/executor/query/result_schema.h"
#include "sql/executor/query/select.h"
#include "sql/executor/query/set_operation.h"
#include "sql/executor/subquery/subquery_preevaluation.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/recursion_guard.h"

namespace roz::sql {

std::expected<ExecutionResult, SqlError> execute_query(QueryContext& context, const SelectQuery& query,
                                                       const CteBindings& ctes) {
  if (query.ctes.empty()) return execute_query_body(context, query.body, ctes);
  if (auto inlined = inline_single_cte(query)) {
    ROZ_EX_TRY(result, execute_select(context, *inlined, ctes));
    return ExecutionResult::rows(std::move(result));
  }
  const CteBodyRunner run = [&context](const SelectBody& body, const CteBindings& scope) {
    return run_cte_body(context, body, scope);
  };
  ROZ_EX_TRY(scope, materialize_ctes(query.ctes, query.recursive, ctes, context.cancel(), run));
  return execute_query_body(context, query.body, scope);
}

std::expected<ExecutionResult, SqlError> execute_query_body(QueryContext& context, const SelectBody& body,
                                                            const CteBindings& ctes) {
  ROZ_SQL_RECURSION_GUARD();
  if (body.is_data_modifying()) {
    if (context.write_txn() != nullptr && context.data_changing_runner()) {
      return context.data_changing_runner()(body, ctes);
    }
    return std::unexpected(SqlError::unsupported("DML CTE bodies require an active write transaction"));
  }
  if (const auto* select = body.get_if<SelectStmt>()) {
    ROZ_EX_TRY(result, execute_select(context, *select, ctes));
    return ExecutionResult::rows(std::move(result));
  }
  const auto& compound = body.as<CompoundSelect>();
  if (limit_holds_subquery(compound.limit, compound.offset)) {
    CompoundSelect counted = deep_copy(compound);
    ROZ_EX_CHECK(pre_evaluate_limit_subqueries(counted.limit, counted.offset, SelectExecutor(context, ctes)));
    return execute_query_body(context, SelectBody(Box<CompoundSelect>(std::move(counted))), ctes);
  }
  auto left = execute_query_body(context, *compound.left, ctes);
  if (!left) return std::unexpected(std::move(left.error()));
  QueryResult left_rows = take_rows(std::move(*left));
  auto right = execute_query_body(context, *compound.right, ctes);
  if (!right) return std::unexpected(std::move(right.error()));
  QueryResult right_rows = take_rows(std::move(*right));
  ROZ_EX_TRY(combined, execute_set_operation(context.schema(), ctes, compound, std::move(left_rows),
                                             std::move(right_rows), context.cancel()));
  return ExecutionResult::rows(std::move(combined));
}

std::expected<RowSet, SqlError> run_cte_body(QueryContext& context, const SelectBody& body, const CteBindings& ctes) {
  auto result = execute_query_body(context, body, ctes);
  if (!result) return std::unexpected(std::move(result.error()));
  QueryResult* rows = result->query_result();
  if (rows == nullptr) return RowSet{};
  RowSet set;
  set.collations = query_output_collations(body, context.schema(), ctes, rows->columns.size());
  set.columns = std::move(rows->columns);
  set.rows = std::move(rows->rows);
  return set;
}

std::expected<std::optional<txn::TableDescriptor>, SqlError> snapshot_table_lookup(txn::ReadTxn& txn,
                                                                                   std::string_view name) {
  const json::CancelFlag* token = txn.cancel_token() ? &txn.cancel_token()->flag() : nullptr;
  ROZ_EX_CHECK(check_cancel(token));
  auto table = txn.table(txn::name_bytes(name));
  if (!table) {
    if (table.error().is<io::StorageError::TableNotFound>()) return std::optional<txn::TableDescriptor>();
    return std::unexpected(SqlError::storage(std::move(table.error())));
  }
  ROZ_EX_CHECK(check_cancel(token));
  return std::optional<txn::TableDescriptor>(*table);
}

}  // namespace roz::sql
