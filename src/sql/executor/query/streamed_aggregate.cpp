#include "sql/executor/query/streamed_aggregate.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/column_references.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/group_by.h"
#include "sql/executor/grouping/group_evaluation.h"
#include "sql/executor/grouping/group_table.h"
#include "sql/executor/grouping/grouped_aggregates.h"
#include "sql/executor/grouping/grouping.h"
#include "sql/executor/grouping/running_aggregate.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/row_key_set.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/scan.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"
#include "sql/stmt/expr_to_sql.h"

namespace roz::sql {
namespace {

// Whether the scan and the running aggregates can answer the statement: no
// joins, windows or subqueries, some aggregate call or a GROUP BY; HAVING
// only with GROUP BY and on input columns alone (its second attempt, on
// output names, reads a row this path does not build).
bool streamable(const SelectStmt& stmt, const ColumnResolver& resolver) {
  if (!stmt.joins.empty()) return false;
  if (stmt.where_clause && contains_subquery(*stmt.where_clause)) return false;
  auto plain = [](const Expr& e) { return !contains_window_function(e) && !contains_subquery(e); };
  bool aggregate = !stmt.group_by.empty();
  for (const SelectColumn& item : stmt.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr || !plain(e->expr)) return false;
    aggregate = aggregate || contains_aggregate(e->expr, false);
  }
  for (const OrderByItem& item : stmt.order_by) {
    if (!plain(item.expr)) return false;
    aggregate = aggregate || contains_aggregate(item.expr, false);
  }
  for (const Expr& e : stmt.group_by) {
    if (!plain(e)) return false;
  }
  if (stmt.having) {
    if (stmt.group_by.empty() || !plain(*stmt.having)) return false;
    bool input_only = true;
    for_each_column_reference(*stmt.having, [&](const Expr& e) {
      input_only = input_only && resolve_column_ref(e, resolver).has_value();
    });
    if (!input_only) return false;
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
  if (copy.having) collect_aggregates(*copy.having, calls, width, resolver);
  copy.where_clause.reset();
  return copy;
}

// Runs the scan of `table` under the statement's WHERE, each kept row to
// `sink`; false when the WHERE was left unapplied (the general path then
// answers), none for a path with nothing to gain.
std::expected<std::optional<bool>, SqlError> scan_into(QueryContext& context, const TableSchema& table,
                                                       const Expr* where, const ScanFilterArgs* args,
                                                       const RowSink& sink) {
  using Result = std::optional<bool>;
  std::expected<bool, SqlError> applied = true;
  if (txn::ReadTxn* read = context.read_txn()) {
    // An inverted lookup collects its matches whole: nothing to gain.
    AccessPath path = plan_table_access(table, where, true);
    if (path.is<AccessPath::InvertedScan>()) return Result();
    applied = scan_table_into(*read, table, where, std::move(path), sink, args);
  } else {
    applied = scan_table_into(*context.write_txn(), table, where, sink, args);
  }
  if (!applied) return std::unexpected(std::move(applied.error()));
  return Result(where == nullptr || *applied);
}

// The GROUP BY form: each scanned row's keys, taken under their
// collations, find its group in a group table, whose running states take
// the row; the first row of a new group is kept for what the select list
// reads outside the aggregates. The groups, in key order, each one row of
// its first row and its finished values, then go through the grouping
// stage's output (HAVING, DISTINCT, ORDER BY, OFFSET, LIMIT).
std::expected<std::optional<QueryResult>, SqlError> streamed_grouping(QueryContext& context,
                                                                      const TableSchema& table,
                                                                      const SelectStmt& stmt,
                                                                      const ScanFilterArgs* args,
                                                                      std::span<const Expr> calls,
                                                                      const SelectStmt& rest) {
  using Result = std::optional<QueryResult>;
  const json::CancelFlag* token = context.cancel();
  const ColumnResolver resolver(table.columns());
  auto states = GroupedAggregates::for_calls(calls, resolver);
  if (!states) return Result();
  ROZ_EX_TRY(keys, resolve_group_by_keys(stmt.group_by, stmt.columns, resolver));
  std::vector<FilterNode> key_nodes;
  std::vector<std::uint8_t> collations;
  for (const Expr* key : keys) {
    // A position naming an aggregate item is left to the grouping stage.
    if (contains_aggregate(*key, false) || contains_window_function(*key) || contains_subquery(*key)) {
      return Result();
    }
    key_nodes.push_back(compile_filter_node(*key, resolver));
    collations.push_back(static_cast<std::uint8_t>(expression_collation(*key, resolver).value_or(Collation::Binary)));
  }
  const std::size_t width = keys.size();
  GroupTable groups(width);
  std::vector<Row> first_rows;

  // Rows are taken a batch at a time: their keys and hashes first, their
  // group table slots fetched ahead, then their groups, whose states are
  // fetched ahead of the folding.
  constexpr std::size_t kBatch = 16;
  std::vector<Row> batch;
  batch.reserve(kBatch);
  std::vector<Value> batch_keys(kBatch * width);
  std::uint64_t batch_hashes[kBatch];
  std::uint32_t batch_groups[kBatch];
  auto flush = [&]() -> std::expected<void, SqlError> {
    for (std::size_t r = 0; r < batch.size(); ++r) {
      const auto [group, fresh] =
          groups.find_or_add(std::span<Value>(batch_keys.data() + r * width, width), batch_hashes[r]);
      if (fresh) {
        states->add_group();
        first_rows.emplace_back();
      }
      batch_groups[r] = group;
    }
    for (std::size_t r = 0; r < batch.size(); ++r) states->prefetch(batch_groups[r]);
    for (std::size_t r = 0; r < batch.size(); ++r) {
      const EvalContext row_eval = row_context(resolver, batch[r], token);
      ROZ_EX_CHECK(states->add(batch_groups[r], batch[r], row_eval, resolver));
      Row& first = first_rows[batch_groups[r]];
      if (first.empty()) first = std::move(batch[r]);
    }
    batch.clear();
    return {};
  };
  std::uint64_t seen = 0;
  const RowSink sink = [&](Row&& row) -> std::expected<bool, SqlError> {
    ROZ_EX_CHECK(check_cancel_at(token, seen++));
    const EvalContext row_eval = row_context(resolver, row, token);
    Value* key = batch_keys.data() + batch.size() * width;
    for (std::size_t k = 0; k < width; ++k) {
      ROZ_EX_TRY(value, eval_filter_node(key_nodes[k], row_eval));
      key[k] = collation_key_value(value, collations[k]);
    }
    const std::uint64_t hash = GroupTable::hash_of(std::span<const Value>(key, width));
    batch_hashes[batch.size()] = hash;
    groups.prefetch(hash);
    batch.push_back(std::move(row));
    if (batch.size() == kBatch) ROZ_EX_CHECK(flush());
    return true;
  };
  const Expr* where = stmt.where_clause ? &*stmt.where_clause : nullptr;
  auto scanned = scan_into(context, table, where, args, sink);
  if (scanned && *scanned && **scanned) {
    if (auto last = flush(); !last) scanned = std::unexpected(std::move(last.error()));
  }
  if (scanned && !(*scanned && **scanned)) return Result();
  auto finished = [&]() -> std::expected<QueryResult, SqlError> {
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    const std::vector<std::uint32_t> order = groups.key_order();
    std::vector<Row> rows;
    rows.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(token, i));
      Row row = std::move(first_rows[order[i]]);
      row.reserve(row.size() + calls.size());
      ROZ_EX_CHECK(states->finish(order[i], row, token));
      rows.push_back(std::move(row));
    }
    std::vector<const Row*> pointers;
    pointers.reserve(rows.size());
    for (const Row& row : rows) pointers.push_back(&row);
    std::vector<GroupRows> each;
    each.reserve(rows.size());
    for (std::size_t i = 0; i < pointers.size(); ++i) each.push_back(GroupRows(pointers).subspan(i, 1));
    return execute_group_by_over_groups(each, table.columns(), rest, token, nullptr);
  }();
  if (finished) return Result(std::move(*finished));
  if (finished.error().is_interrupted()) return std::unexpected(std::move(finished.error()));
  return Result();
}

}  // namespace

std::expected<std::optional<QueryResult>, SqlError> execute_streamed_aggregate(QueryContext& context,
                                                                               const TableSchema& table,
                                                                               const SelectStmt& stmt,
                                                                               const ScanFilterArgs* args) {
  using Result = std::optional<QueryResult>;
  const json::CancelFlag* token = context.cancel();
  const std::size_t width = table.columns().size();
  const ColumnResolver resolver(table.columns());
  if (!streamable(stmt, resolver)) return Result();
  std::vector<Expr> calls;
  const SelectStmt rest = slotted(stmt, width, resolver, calls);
  if (!stmt.group_by.empty()) return streamed_grouping(context, table, stmt, args, calls, rest);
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
  auto scanned = scan_into(context, table, where, args, sink);
  if (scanned && !(*scanned && **scanned)) return Result();
  auto finished = [&]() -> std::expected<QueryResult, SqlError> {
    if (!scanned) return std::unexpected(std::move(scanned.error()));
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
