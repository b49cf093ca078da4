#include "sql/executor/query/streamed_aggregate.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/convert/expr_restrictions.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/group_by.h"
#include "sql/executor/grouping/group_evaluation.h"
#include "sql/executor/grouping/running_aggregate.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/scan/scan.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {
namespace {

bool streamable(const SelectStmt& stmt) {
  if (!stmt.group_by.empty() || stmt.having || !stmt.joins.empty()) return false;
  if (stmt.where_clause && contains_subquery(*stmt.where_clause)) return false;
  bool aggregate = false;
  for (const SelectColumn& item : stmt.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr || contains_window_function(e->expr) || contains_subquery(e->expr)) return false;
    aggregate = aggregate || contains_aggregate(e->expr, false);
  }
  for (const OrderByItem& item : stmt.order_by) {
    if (contains_window_function(item.expr) || contains_subquery(item.expr)) return false;
    aggregate = aggregate || contains_aggregate(item.expr, false);
  }
  return aggregate;
}

// The statement with its aggregate calls taken out into `calls` as input
// slots after the table's columns; an item that loses a call keeps the
// name it had.
SelectStmt slotted(const SelectStmt& stmt, std::size_t width, const ColumnResolver& resolver,
                   std::vector<Expr>& calls) {
  SelectStmt copy = deep_copy(stmt);
  for (SelectColumn& item : copy.columns) {
    auto& e = item.as<SelectColumn::ExprItem>();
    std::string written = e.alias ? std::string() : expr_to_sql(e.expr);
    const std::size_t before = calls.size();
    collect_aggregates(e.expr, calls, width, resolver);
    if (!e.alias && calls.size() != before && expr_to_sql(e.expr) != written) e.alias = std::move(written);
  }
  for (OrderByItem& item : copy.order_by) collect_aggregates(item.expr, calls, width, resolver);
  copy.where_clause.reset();
  return copy;
}

}  // namespace

std::expected<std::optional<QueryResult>, SqlError> execute_streamed_aggregate(QueryContext& context,
                                                                               const TableSchema& table,
                                                                               const SelectStmt& stmt) {
  using Result = std::optional<QueryResult>;
  if (!streamable(stmt)) return Result();
  const json::CancelFlag* token = context.cancel();
  const std::size_t width = table.columns().size();
  const ColumnResolver resolver(table.columns());
  std::vector<Expr> calls;
  const SelectStmt rest = slotted(stmt, width, resolver, calls);
  std::vector<std::unique_ptr<RunningAggregate>> states;
  states.reserve(calls.size());
  for (const Expr& call : calls) {
    states.push_back(RunningAggregate::for_call(call, resolver));
    if (!states.back()) return Result();
  }

  const Expr* where = stmt.where_clause ? &*stmt.where_clause : nullptr;
  std::optional<Row> first;
  std::uint64_t seen = 0;
  const RowSink sink = [&](Row&& row) -> std::expected<bool, SqlError> {
    ROZ_EX_CHECK(check_cancel_at(token, seen++));
    for (const auto& state : states) ROZ_EX_CHECK(state->add(row, resolver, token));
    if (!first) first = std::move(row);
    return true;
  };
  std::expected<bool, SqlError> applied = true;
  if (txn::ReadTxn* read = context.read_txn()) {
    // An inverted lookup collects its matches whole: nothing to gain.
    AccessPath path = plan_table_access(table, where, true);
    if (path.is<AccessPath::InvertedScan>()) return Result();
    applied = scan_table_into(*read, table, where, std::move(path), sink);
  } else {
    applied = scan_table_into(*context.write_txn(), table, where, sink);
  }
  if (applied && where != nullptr && !*applied) return Result();
  auto finished = [&]() -> std::expected<QueryResult, SqlError> {
    if (!applied) return std::unexpected(std::move(applied.error()));
    Row row = first ? std::move(*first) : Row(width);
    row.reserve(width + states.size());
    for (const auto& state : states) {
      ROZ_EX_TRY(value, state->finish(token));
      row.push_back(std::move(value));
    }
    std::vector<Row> one;
    one.push_back(std::move(row));
    return execute_group_by(std::move(one), table.columns(), rest, token, nullptr);
  }();
  if (finished) return Result(std::move(*finished));
  if (finished.error().is_interrupted()) return std::unexpected(std::move(finished.error()));
  return Result();
}

}  // namespace roz::sql
