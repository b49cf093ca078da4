#include "sql/executor/keyed_cell_scan.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/predicates.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/keyed_subquery.h"
#include "sql/executor/outer_binder.h"
#include "sql/executor/subquery_hoisting.h"
#include "sql/executor/table_walk.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

thread_local std::uint64_t rows_completed = 0;

// One keyed conjunct of the WHERE.
struct CellPlan {
  KeyedSubqueryShape shape;
  // IN: its left operand, and the column it is when it is a bare one.
  const Expr* left = nullptr;
  std::optional<std::size_t> left_position;
  std::optional<KeyedSubquery> lookup;
};

// The column a plain column operand reads, resolved as the evaluator
// resolves it against the table's row; none for anything else, or for a
// qualifier the evaluator may read from another row (trigger and conflict
// rows).
std::optional<std::size_t> bare_column(const Expr& e, const ColumnResolver& resolver) {
  if (const auto* c = e.get_if<Expr::Column>()) {
    auto p = resolver.resolve(c->name);
    return p ? std::optional<std::size_t>(*p) : std::nullopt;
  }
  if (const auto* q = e.get_if<Expr::QualifiedColumn>()) {
    for (std::string_view other : {"new", "old", "excluded"}) {
      if (equals_ignoring_ascii_case(q->table, other)) return std::nullopt;
    }
    auto p = resolver.resolve_qualified(q->table, q->column);
    return p ? std::optional<std::size_t>(*p) : std::nullopt;
  }
  return std::nullopt;
}

// The plan of a conjunct the scan can answer, adding the outer columns it
// reads to `needed`; none when it stays for the pipeline.
std::expected<std::optional<CellPlan>, SqlError> cell_plan(const SelectExecutor& executor, const ScopeChain& chain,
                                                           const ColumnResolver& resolver, const Expr& conjunct,
                                                           std::vector<std::size_t>& needed) {
  const auto* in = conjunct.get_if<Expr::InSubquery>();
  if (!conjunct.is<Expr::Exists>() && in == nullptr) return std::optional<CellPlan>();
  // The left operand is evaluated by the scan, without subquery slots.
  if (in != nullptr && (contains_subquery(*in->expr) || contains_aggregate(*in->expr, true))) {
    return std::optional<CellPlan>();
  }
  QueryContext& context = executor.context();
  ROZ_EX_TRY(positions, subquery_outer_positions(context.schema(), executor.ctes(), conjunct, chain, context.cancel()));
  if (!positions || positions->empty()) return std::optional<CellPlan>();
  ROZ_EX_TRY(shape, keyed_subquery_shape(executor, chain, conjunct));
  if (!shape) return std::optional<CellPlan>();
  CellPlan plan{std::move(*shape), nullptr, std::nullopt, std::nullopt};
  needed.insert(needed.end(), positions->begin(), positions->end());
  if (in != nullptr) {
    plan.left = in->expr.get();
    plan.left_position = bare_column(*plan.left, resolver);
    if (plan.left_position) needed.push_back(*plan.left_position);
  }
  return std::optional<CellPlan>(std::move(plan));
}

// The stored row being filtered: the columns the plans read, completed to
// the whole row at most once.
class CellRow {
 public:
  CellRow(const RowDecodePlan& head, const RowDecodePlan& rest, const json::CancelFlag* cancel)
      : head_(head), rest_(rest), cancel_(cancel) {}

  std::expected<void, SqlError> start(Bytes key, Bytes value) {
    key_ = key;
    value_ = value;
    // A row completed and then refused would leave values of the last row
    // where the next one's head plan writes none.
    if (complete_) row_.clear();
    complete_ = false;
    return head_.decode_row(key, value, row_, cancel_);
  }
  std::expected<void, SqlError> complete() {
    if (complete_) return {};
    ROZ_EX_CHECK(decode_row_with_plan(rest_, key_, value_, row_, cancel_));
    complete_ = true;
    ++rows_completed;
    return {};
  }
  std::span<const Value> values() const { return row_; }
  Row take() {
    complete_ = false;
    return std::exchange(row_, Row());
  }

 private:
  const RowDecodePlan& head_;
  const RowDecodePlan& rest_;
  const json::CancelFlag* cancel_;
  Bytes key_;
  Bytes value_;
  Row row_;
  bool complete_ = false;
};

// Whether the conjunct holds (is true) for the row.
std::expected<bool, SqlError> plan_accepts(const CellPlan& plan, CellRow& row, const SelectExecutor& executor,
                                           const ScopeChain& chain, const ColumnResolver& resolver) {
  const KeyedSubquery& lookup = *plan.lookup;
  if (plan.shape.residual) {
    ROZ_EX_TRY(answer, lookup.exists_with_residual(row.values(), plan.shape, executor, chain));
    return condition_is_true(answer);
  }
  if (plan.left == nullptr) {
    ROZ_EX_TRY(answer, lookup.answer(row.values(), Value(), std::nullopt));
    return condition_is_true(answer);
  }
  Value x;
  if (plan.left_position) {
    x = row.values()[*plan.left_position];
  } else {
    ROZ_EX_CHECK(row.complete());
    ROZ_EX_TRY(value, evaluate(*plan.left, row_context(resolver, row.values(), executor.context().cancel())));
    x = std::move(value);
  }
  ROZ_EX_TRY(answer, lookup.in_answer(row.values(), *plan.left, std::move(x), resolver));
  return condition_is_true(answer);
}

}  // namespace

std::uint64_t keyed_cell_rows_completed() { return rows_completed; }

std::expected<std::optional<KeyedCellRows>, SqlError> scan_table_cells(const SelectExecutor& executor,
                                                                       const ScopeChain& chain,
                                                                       const TableSchema& table, const Expr& where) {
  if (!keyed_subqueries_enabled()) return std::optional<KeyedCellRows>();
  const ColumnResolver resolver(table.columns());
  std::vector<CellPlan> plans;
  std::vector<Expr> remaining;
  std::vector<std::size_t> needed;
  for (const Expr* conjunct : split_conjuncts(where)) {
    ROZ_EX_TRY(plan, cell_plan(executor, chain, resolver, *conjunct, needed));
    if (plan) {
      plans.push_back(std::move(*plan));
    } else {
      remaining.push_back(deep_copy(*conjunct));
    }
  }
  if (plans.empty()) return std::optional<KeyedCellRows>();
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  ROZ_EX_TRY(head, RowDecodePlan::create(table, needed));
  std::vector<std::size_t> every(table.columns().size());
  std::iota(every.begin(), every.end(), std::size_t{0});
  ROZ_EX_TRY(rest, RowDecodePlan::create(table, every));
  rest.exclude_columns(head.needed);

  QueryContext& context = executor.context();
  const json::CancelFlag* cancel = context.cancel();
  KeyedCellRows out;
  out.remaining_where = join_conjuncts(std::move(remaining));
  CellRow row(head, rest, cancel);
  bool built = false;
  auto step = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (!built) {
      for (CellPlan& plan : plans) {
        ROZ_EX_TRY(lookup, KeyedSubquery::build(executor, plan.shape));
        plan.lookup = std::move(lookup);
      }
      built = true;
    }
    ROZ_EX_CHECK(row.start(key, value));
    for (const CellPlan& plan : plans) {
      ROZ_EX_TRY(accepted, plan_accepts(plan, row, executor, chain, resolver));
      if (!accepted) return true;
    }
    ROZ_EX_CHECK(row.complete());
    out.rows.push_back(row.take());
    return true;
  };
  if (txn::ReadTxn* read = context.read_txn()) {
    ROZ_EX_CHECK(full_scan_walk(*read, table.name, step));
  } else {
    ROZ_EX_CHECK(visit_table_rows(*context.write_txn(), table.name, Bytes(), step));
  }
  return std::optional<KeyedCellRows>(std::move(out));
}

}  // namespace roz::sql
