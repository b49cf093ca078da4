#include "sql/executor/subquery/keyed_cell_scan.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "sql/convert/expr_restrictions.h"
#include "sql/eval/column_references.h"
#include "sql/eval/decode_plan.h"
#include "sql/eval/evaluator.h"
#include "sql/eval/predicates.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/subquery/subquery_hoisting.h"
#include "sql/planner/access_path.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/stmt/deep_copy.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

thread_local std::uint64_t rows_completed = 0;

// One conjunct the scan answers: its subqueries hoisted into the scan's
// slots, and whether it reads columns that only the whole row holds.
struct CellConjunct {
  Expr expr;
  bool whole_row = false;
};

// The column a column reference reads, resolved as the evaluator resolves
// it against the table's row; none for a qualifier the evaluator may read
// from another row (trigger and conflict rows) or a name it does not know.
std::optional<std::size_t> referenced_column(const Expr& e, const ColumnResolver& resolver) {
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

// The conjunct when every subquery in it is correlated and answered by a
// keyed read, adding the outer columns it reads to `needed`; none when it
// stays for the pipeline (the slots hoisted for it then stay unused).
std::expected<std::optional<CellConjunct>, SqlError> cell_conjunct(SubquerySlots& slots,
                                                                   const ColumnResolver& resolver,
                                                                   const Expr& conjunct,
                                                                   std::vector<std::size_t>& needed) {
  if (!contains_subquery(conjunct) || contains_aggregate(conjunct, true)) return std::optional<CellConjunct>();
  CellConjunct out{deep_copy(conjunct), false};
  const std::size_t first = slots.size();
  ROZ_EX_CHECK(slots.hoist(out.expr));
  auto reads = slots.keyed_outer_positions(first);
  if (!reads || reads->empty()) return std::optional<CellConjunct>();
  needed.insert(needed.end(), reads->begin(), reads->end());
  // What the conjunct reads around its subqueries (the left operand of IN,
  // the other side of a comparison).
  for_each_column_reference(conjunct, [&](const Expr& e) {
    if (auto p = referenced_column(e, resolver)) {
      needed.push_back(*p);
    } else {
      out.whole_row = true;
    }
  });
  return std::optional<CellConjunct>(std::move(out));
}

// The stored row being filtered: the columns the conjuncts read, completed
// to the whole row at most once.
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

}  // namespace

std::uint64_t keyed_cell_rows_completed() { return rows_completed; }

std::expected<std::optional<KeyedCellRows>, SqlError> scan_table_cells(const SelectExecutor& executor,
                                                                       const ScopeChain& chain,
                                                                       const TableSchema& table, const Expr& where,
                                                                       bool count_only) {
  if (!keyed_subqueries_enabled()) return std::optional<KeyedCellRows>();
  QueryContext& context = executor.context();
  // The read the conjuncts without subqueries choose: the whole table or a
  // primary-key range are walked here, anything narrower is left to the
  // general path.
  std::optional<AccessPath::PkRangeScan> range;
  {
    std::vector<Expr> plain;
    for (const Expr* conjunct : split_conjuncts(where)) {
      if (!contains_subquery(*conjunct) && !contains_aggregate(*conjunct, true)) plain.push_back(deep_copy(*conjunct));
    }
    const std::optional<Expr> filter = join_conjuncts(std::move(plain));
    if (filter) {
      AccessPath path = plan_table_access(table, &*filter, context.read_txn() != nullptr);
      if (const auto* pk_range = path.get_if<AccessPath::PkRangeScan>()) {
        range = *pk_range;
      } else if (!path.is<AccessPath::FullScan>()) {
        return std::optional<KeyedCellRows>();
      }
    }
  }
  const ColumnResolver resolver(table.columns());
  SubquerySlots slots(executor, chain);
  std::vector<CellConjunct> conjuncts;
  std::vector<Expr> remaining;
  std::vector<std::size_t> needed;
  for (const Expr* conjunct : split_conjuncts(where)) {
    ROZ_EX_TRY(cell, cell_conjunct(slots, resolver, *conjunct, needed));
    if (cell) {
      conjuncts.push_back(std::move(*cell));
    } else if (!(range && range->covers_where && !contains_subquery(*conjunct) &&
                 !contains_aggregate(*conjunct, true))) {
      // The range's rows meet every conjunct without a subquery when it
      // covers them, so those are not tested again.
      remaining.push_back(deep_copy(*conjunct));
    }
  }
  if (conjuncts.empty()) return std::optional<KeyedCellRows>();
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  ROZ_EX_TRY(head, RowDecodePlan::create(table, needed));
  std::vector<std::size_t> every(table.columns().size());
  std::iota(every.begin(), every.end(), std::size_t{0});
  ROZ_EX_TRY(rest, RowDecodePlan::create(table, every));
  rest.exclude_columns(head.needed);

  const json::CancelFlag* cancel = context.cancel();
  KeyedCellRows out;
  out.remaining_where = join_conjuncts(std::move(remaining));
  if (count_only && !out.remaining_where) out.count = 0;
  CellRow row(head, rest, cancel);
  bool first = true;
  auto step = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ROZ_EX_CHECK(row.start(key, value));
    bool accepted = true;
    for (const CellConjunct& conjunct : conjuncts) {
      if (conjunct.whole_row) ROZ_EX_CHECK(row.complete());
      ROZ_EX_TRY(verdict, evaluate(conjunct.expr, EvalFrame(row_context(resolver, row.values(), cancel), &slots)));
      accepted = accepted && condition_is_true(verdict);
      // The first row reaches every conjunct, as it does on the per-row
      // path, so that each keyed read is made (and fails) there too.
      if (!accepted && !first) break;
    }
    first = false;
    if (!accepted) return true;
    if (out.count) {
      ++*out.count;
      return true;
    }
    ROZ_EX_CHECK(row.complete());
    out.rows.push_back(row.take());
    return true;
  };
  auto ranged = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ROZ_EX_TRY(place, pk_range_place(key, *range));
    if (place == KeyRange::Past) return false;
    if (place == KeyRange::Below) return true;
    return step(key, value);
  };
  txn::ReadTxn* read = context.read_txn();
  if (range) {
    const Bytes start(range->start_key);
    if (read != nullptr) {
      ROZ_EX_CHECK(leaf_walk(*read, table.name, LeafWalkOptions{start, std::nullopt, CancelPoll::PerLeaf}, ranged));
    } else {
      ROZ_EX_CHECK(visit_table_rows(*context.write_txn(), table.name, start, ranged));
    }
  } else if (read != nullptr) {
    ROZ_EX_CHECK(full_scan_walk(*read, table.name, step));
  } else {
    ROZ_EX_CHECK(visit_table_rows(*context.write_txn(), table.name, Bytes(), step));
  }
  return std::optional<KeyedCellRows>(std::move(out));
}

}  // namespace roz::sql
