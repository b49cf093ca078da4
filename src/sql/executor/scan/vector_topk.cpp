#include "sql/executor/scan/vector_topk.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "sql/eval/evaluator.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/planner/projection.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {
namespace {

// The distance bits ordered as IEEE 754 totalOrder: negative values have
// every bit but the sign flipped, so that signed comparison of the bits is
// the order. -0 ranks as +0 (adding +0 makes it one), as the SQL order and
// the ANN plan rank them: an inner product of zeros has either sign.
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d + 0.0);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

struct VectorTopkEntry {
  Row row;
  std::int64_t key = 0;
  std::uint64_t sequence = 0;
};

bool entry_before(const VectorTopkEntry& a, const VectorTopkEntry& b) {
  return a.key != b.key ? a.key < b.key : a.sequence < b.sequence;
}

template <class Txn, class Walk>
std::expected<QueryResult, SqlError> run_vector_topk(const VectorTopkPlan& plan, Txn& txn, const TableSchema& table,
                                                     const SelectStmt& select, Walk&& walk) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  std::uint64_t capacity = static_cast<std::uint64_t>(plan.limit);
  if (__builtin_add_overflow(capacity, static_cast<std::uint64_t>(plan.offset), &capacity)) {
    capacity = std::numeric_limits<std::uint64_t>::max();
  }
  const auto resolver = table.resolver();
  ROZ_EX_TRY(decode_plan, select_decode_plan(table, select, cancel));
  const std::int64_t null_key = total_order_key(plan.nulls_first ? -std::numeric_limits<double>::infinity()
                                                                 : std::numeric_limits<double>::infinity());
  std::vector<VectorTopkEntry> heap;
  std::uint64_t sequence = 0;
  auto visit = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ROZ_EX_TRY(row, decode_row_with_plan_or_full(decode_plan ? &*decode_plan : nullptr, table, key, value, cancel));
    EvalContext context = row_context(*resolver, row, cancel);
    if (plan.filter) {
      ROZ_EX_TRY(verdict, evaluate(*plan.filter, context));
      if (!filter_accepts(verdict)) return true;
    }
    ROZ_EX_TRY(distance, evaluate(plan.distance, context));
    std::int64_t sort_key;
    switch (distance.kind()) {
      case ValueKind::Null: sort_key = null_key; break;
      case ValueKind::Integer: sort_key = total_order_key(static_cast<double>(distance.as_integer())); break;
      case ValueKind::Real: sort_key = total_order_key(distance.as_real()); break;
      default:
        return std::unexpected(SqlError::invalid_value("ORDER BY vector distance produced a non-numeric " +
                                                       distance.data_type().to_string()));
    }
    VectorTopkEntry entry{std::move(row), sort_key, sequence++};
    if (heap.size() >= capacity) {
      if (!entry_before(entry, heap.front())) return true;
      std::pop_heap(heap.begin(), heap.end(), entry_before);
      heap.pop_back();
    }
    heap.push_back(std::move(entry));
    std::push_heap(heap.begin(), heap.end(), entry_before);
    return true;
  };
  ROZ_EX_CHECK(walk(txn, visit));
  std::vector<Row> rows;
  rows.reserve(heap.size());
  if (cancel == nullptr) {
    std::sort_heap(heap.begin(), heap.end(), entry_before);
    for (VectorTopkEntry& e : heap) rows.push_back(std::move(e.row));
  } else {
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_TRY(order, cancellable_permutation_sort(
                          heap.size(), [&](std::uint64_t a, std::uint64_t b) { return entry_before(heap[a], heap[b]); },
                          cancel));
    for (std::size_t i = 0; i < order.size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(cancel, i));
      rows.push_back(std::move(heap[order[i]].row));
    }
    ROZ_EX_CHECK(check_cancel(cancel));
  }
  const auto offset = static_cast<std::uint64_t>(plan.offset);
  if (offset >= rows.size()) {
    rows.clear();
  } else {
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  truncate_rows(rows, static_cast<std::uint64_t>(plan.limit));
  return project_rows(std::move(rows), table.columns(), select.columns, cancel, nullptr);
}

}  // namespace

std::expected<std::optional<VectorTopkPlan>, SqlError> plan_vector_topk(const SelectStmt& select,
                                                                        const TableSchema& table) {
  using Result = std::optional<VectorTopkPlan>;
  if (select.order_by.size() != 1 || select.order_by.front().descending || !select.limit ||
      !select.group_by.empty() || select.having || !select.joins.empty() || select.distinct) {
    return Result();
  }
  for (const SelectColumn& item : select.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && (contains_window_function(e->expr) || contains_aggregate(e->expr, false))) return Result();
  }
  const OrderByItem& item = select.order_by.front();
  const auto* b = item.expr.get_if<Expr::BinaryOp>();
  if (b == nullptr || (b->op != BinOp::VectorL2 && b->op != BinOp::VectorInner && b->op != BinOp::VectorCosine)) {
    return Result();
  }
  const auto* column = b->left->get_if<Expr::Column>();
  if (column == nullptr) return Result();
  const std::string name = ascii_lower(column->name);
  const bool vector_column = std::any_of(table.columns().begin(), table.columns().end(), [&](const ColumnDef& c) {
    return ascii_lower(c.name) == name && c.data_type.kind == ValueKind::Vector;
  });
  if (!vector_column) return Result();
  ROZ_EX_TRY(limit, eval_limit_value(*select.limit, nullptr));
  if (limit <= 0) return Result();
  std::int64_t offset = 0;
  if (select.offset) {
    ROZ_EX_TRY(value, eval_limit_value(*select.offset, nullptr));
    offset = std::max<std::int64_t>(value, 0);
  }
  VectorTopkPlan plan{item.expr.clone(),
                      select.where_clause ? std::optional<Expr>(select.where_clause->clone()) : std::nullopt, limit,
                      offset, item.nulls_first.value_or(false)};
  return Result(std::move(plan));
}

std::expected<QueryResult, SqlError> execute_vector_topk(const VectorTopkPlan& plan, txn::ReadTxn& txn,
                                                         const TableSchema& table, const SelectStmt& select) {
  return run_vector_topk(plan, txn, table, select,
                         [&](txn::ReadTxn& r, auto& visit) { return visit_table_rows(r, table.name, {}, visit); });
}

std::expected<QueryResult, SqlError> execute_vector_topk(const VectorTopkPlan& plan, txn::WriteTxn& txn,
                                                         const TableSchema& table, const SelectStmt& select) {
  return run_vector_topk(plan, txn, table, select,
                         [&](txn::WriteTxn& w, auto& visit) { return visit_table_rows(w, table.name, {}, visit); });
}

}  // namespace roz::sql
