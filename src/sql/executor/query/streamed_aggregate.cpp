#include "sql/executor/query/streamed_aggregate.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/collation_rules.h"
#include "sql/eval/column_references.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/session_cells.h"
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
#include "sql/executor/scan/integer_row_program.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/planner/access_path.h"
#include "sql/schema/stored_row.h"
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
//
// Rows come as the scan decodes them, a batch at a time: their keys and
// hashes first, their group table slots fetched ahead, then their groups,
// whose states are fetched ahead of the folding. In a read snapshot, when
// the WHERE, the keys and every aggregate argument are integer expressions
// of INTEGER columns and every aggregate a plain one, the stored entries
// are read instead (the whole table, or the primary-key range the WHERE
// chooses): one program computes all of them on the entry's bytes, and a
// row is decoded only when it starts a group or the program declines it
// (then it takes the decoded path).
class StreamedGrouping {
 public:
  StreamedGrouping(const TableSchema& table, GroupedAggregates states, std::vector<FilterNode> keys,
                   std::vector<std::uint8_t> collations, const ScanFilterArgs* args, const json::CancelFlag* token)
      : table_(table),
        resolver_(table.columns()),
        states_(std::move(states)),
        key_nodes_(std::move(keys)),
        collations_(std::move(collations)),
        width_(key_nodes_.size()),
        groups_(width_),
        batch_keys_(kBatch * width_),
        args_(args),
        token_(token) {
    batch_.reserve(kBatch);
  }

  // The table's rows past `where` into their groups; none when the scan
  // left the WHERE unapplied or the path has nothing to gain.
  std::expected<std::optional<bool>, SqlError> run(QueryContext& context, const Expr* where) {
    if (txn::ReadTxn* read = context.read_txn(); read != nullptr && states_.plain()) {
      ROZ_EX_TRY(walked, walk_entries(*read, where));
      if (walked) return std::optional<bool>(true);
    }
    std::uint64_t seen = 0;
    const RowSink sink = [&](Row&& row) -> std::expected<bool, SqlError> {
      ROZ_EX_CHECK(check_cancel_at(token_, seen++));
      ROZ_EX_CHECK(take(std::move(row)));
      return true;
    };
    ROZ_EX_TRY(scanned, scan_into(context, table_, where, args_, sink));
    if (scanned && *scanned) ROZ_EX_CHECK(flush());
    return scanned;
  }

  // One row per group in key order: its first row and the finished values.
  std::expected<std::vector<Row>, SqlError> finish(std::size_t calls) {
    const std::vector<std::uint32_t> order = groups_.key_order();
    std::vector<Row> rows;
    rows.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(token_, i));
      Row row = std::move(first_rows_[order[i]]);
      row.reserve(row.size() + calls);
      ROZ_EX_CHECK(states_.finish(order[i], row, token_));
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  static constexpr std::size_t kBatch = 16;

  std::expected<void, SqlError> take(Row&& row) {
    const EvalContext row_eval = row_context(resolver_, row, token_);
    Value* key = batch_keys_.data() + batch_.size() * width_;
    for (std::size_t k = 0; k < width_; ++k) {
      ROZ_EX_TRY(value, eval_filter_node(key_nodes_[k], row_eval));
      key[k] = collation_key_value(value, collations_[k]);
    }
    batch_hashes_[batch_.size()] = GroupTable::hash_of(std::span<const Value>(key, width_));
    groups_.prefetch(batch_hashes_[batch_.size()]);
    batch_.push_back(std::move(row));
    if (batch_.size() == kBatch) return flush();
    return {};
  }

  std::uint32_t group_of(std::span<Value> key, std::uint64_t hash) {
    const auto [group, fresh] = groups_.find_or_add(key, hash);
    if (fresh) {
      states_.add_group();
      first_rows_.emplace_back();
    }
    return group;
  }

  std::expected<void, SqlError> flush() {
    for (std::size_t r = 0; r < batch_.size(); ++r) {
      batch_groups_[r] = group_of(std::span<Value>(batch_keys_.data() + r * width_, width_), batch_hashes_[r]);
    }
    for (std::size_t r = 0; r < batch_.size(); ++r) states_.prefetch(batch_groups_[r]);
    for (std::size_t r = 0; r < batch_.size(); ++r) {
      const EvalContext row_eval = row_context(resolver_, batch_[r], token_);
      ROZ_EX_CHECK(states_.add(batch_groups_[r], batch_[r], row_eval, resolver_));
      Row& first = first_rows_[batch_groups_[r]];
      if (first.empty()) first = std::move(batch_[r]);
    }
    batch_.clear();
    return {};
  }

  std::expected<Row, SqlError> decode(Bytes key, Bytes value) const {
    if (args_ != nullptr) return decode_row_to_values(args_->plans->full, key, value, token_);
    return decode_table_row(table_, key, value, token_);
  }

  // The stored-bytes walk; false when it does not apply.
  std::expected<bool, SqlError> walk_entries(txn::ReadTxn& txn, const Expr* where) {
    const AccessPath path = plan_table_access(table_, where, true);
    const auto* range = path.get_if<AccessPath::PkRangeScan>();
    if (!path.is<AccessPath::FullScan>() && range == nullptr) return false;
    std::optional<FilterNode> where_node;
    std::vector<const FilterNode*> roots;
    if (where != nullptr) roots.push_back(&where_node.emplace(compile_filter_node(*where, resolver_)));
    const std::size_t first_key = roots.size();
    for (const FilterNode& key : key_nodes_) roots.push_back(&key);
    const std::vector<const FilterNode*> arguments = states_.fold_arguments();
    roots.insert(roots.end(), arguments.begin(), arguments.end());
    const auto program = IntegerRowProgram::compile(roots, table_, statement_parameters());
    if (!program) return false;
    // Entries are grouped a batch at a time as rows are: their computed
    // values and a copy of their bytes (decoded when they start a group)
    // held while their slots are fetched.
    const std::size_t stride = roots.size();
    std::vector<Value> out(kBatch * stride);
    std::vector<std::uint8_t> bytes;
    std::size_t pending = 0;
    std::size_t spans[kBatch][3];  // offset, key length, value length
    auto settle = [&]() -> std::expected<void, SqlError> {
      for (std::size_t e = 0; e < pending; ++e) {
        const std::span<Value> group_key = std::span<Value>(out).subspan(e * stride + first_key, width_);
        const std::size_t before = groups_.size();
        batch_groups_[e] = group_of(group_key, batch_hashes_[e]);
        if (groups_.size() != before) {
          const Bytes held(bytes.data() + spans[e][0], spans[e][1] + spans[e][2]);
          ROZ_EX_TRY(row, decode(held.first(spans[e][1]), held.subspan(spans[e][1])));
          first_rows_[batch_groups_[e]] = std::move(row);
        }
      }
      for (std::size_t e = 0; e < pending; ++e) states_.prefetch(batch_groups_[e]);
      for (std::size_t e = 0; e < pending; ++e) {
        const auto arguments = std::span<const Value>(out).subspan(e * stride + first_key + width_, stride - first_key - width_);
        ROZ_EX_CHECK(states_.add_arguments(batch_groups_[e], arguments));
      }
      pending = 0;
      bytes.clear();
      return {};
    };
    auto step = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
      if (range != nullptr) {
        ROZ_EX_TRY(place, pk_range_place(key, *range));
        if (place == KeyRange::Past) return false;
        if (place == KeyRange::Below) return true;
      }
      const std::span<Value> computed_values = std::span<Value>(out).subspan(pending * stride, stride);
      ROZ_EX_TRY(computed, program->eval(key, value, computed_values));
      if (!computed) {
        // Declined: the decoded path, after the entries before it.
        ROZ_EX_CHECK(settle());
        ROZ_EX_TRY(row, decode(key, value));
        if (where != nullptr) {
          ROZ_EX_TRY(verdict, evaluate(*where, row_context(resolver_, row, token_)));
          if (!condition_is_true(verdict)) return true;
        }
        ROZ_EX_CHECK(take(std::move(row)));
        ROZ_EX_CHECK(flush());
        return true;
      }
      if (where != nullptr && !condition_is_true(computed_values[0])) return true;
      // Integers and NULLs: no collation changes them.
      batch_hashes_[pending] = GroupTable::hash_of(computed_values.subspan(first_key, width_));
      groups_.prefetch(batch_hashes_[pending]);
      spans[pending][0] = bytes.size();
      spans[pending][1] = key.size();
      spans[pending][2] = value.size();
      bytes.insert(bytes.end(), key.begin(), key.end());
      bytes.insert(bytes.end(), value.begin(), value.end());
      if (++pending == kBatch) ROZ_EX_CHECK(settle());
      return true;
    };
    if (range != nullptr) {
      ROZ_EX_CHECK(leaf_walk(txn, table_.name, LeafWalkOptions{range->start_key, std::nullopt, CancelPoll::PerCell},
                             step));
    } else {
      ROZ_EX_CHECK(full_scan_walk(txn, table_.name, step));
    }
    ROZ_EX_CHECK(settle());
    return true;
  }

  const TableSchema& table_;
  const ColumnResolver resolver_;
  GroupedAggregates states_;
  const std::vector<FilterNode> key_nodes_;
  const std::vector<std::uint8_t> collations_;
  const std::size_t width_;
  GroupTable groups_;
  std::vector<Row> first_rows_;
  std::vector<Row> batch_;
  std::vector<Value> batch_keys_;
  std::uint64_t batch_hashes_[kBatch] = {};
  std::uint32_t batch_groups_[kBatch] = {};
  const ScanFilterArgs* args_;
  const json::CancelFlag* token_;
};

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
  StreamedGrouping grouping(table, std::move(*states), std::move(key_nodes), std::move(collations), args, token);
  auto scanned = grouping.run(context, stmt.where_clause ? &*stmt.where_clause : nullptr);
  if (scanned && !(*scanned && **scanned)) return Result();
  auto finished = [&]() -> std::expected<QueryResult, SqlError> {
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    ROZ_EX_TRY(rows, grouping.finish(calls.size()));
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
