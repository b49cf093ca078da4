#include "sql/executor/scan/topk.h"

#include <algorithm>
#include <span>

#include "sql/encoding/key_encoding.h"
#include "sql/eval/volatility.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/planner/access_path.h"
#include "sql/planner/projection.h"
#include "sql/schema/stored_row.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/ordering.h"

namespace roz::sql {
namespace {

int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// Negative when a row with sort value `a` comes before one with `b`.
int compare_sort_values(const Value& a, const Value& b, const TopkPlan& plan) {
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return 0;
    return a.is_null() == plan.nulls_first ? -1 : 1;
  }
  const int c = a.kind() == ValueKind::Text && b.kind() == ValueKind::Text
                    ? sign(compare_text_collated(plan.collation, a.as_text(), b.as_text()))
                    : sign(compare_values_semantic(a, b));
  return plan.descending ? -c : c;
}

// The same for a stored text column, compared on its bytes.
int compare_stored_text(std::string_view a, const Value& b, const TopkPlan& plan) {
  if (b.is_null()) return plan.nulls_first ? 1 : -1;
  const int c = b.kind() == ValueKind::Text ? sign(compare_text_collated(plan.collation, a, b.as_text()))
                                            : sign(compare_values_semantic(Value::text(a), b));
  return plan.descending ? -c : c;
}

struct TopkEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  Value sort;
};

// A row's sort value: still on the stored bytes for a text column, decoded
// otherwise.
struct SortValue {
  std::optional<ColumnRef> stored_text;
  Value value;

  int compare(const Value& other, const TopkPlan& plan) const {
    if (stored_text) return compare_stored_text(stored_text->text(), other, plan);
    return compare_sort_values(value, other, plan);
  }
  std::expected<Value, SqlError> owned() const {
    if (stored_text) return stored_text->to_value();
    return value;
  }
};

class TopkRun {
 public:
  TopkRun(const TopkPlan& plan, const TableSchema& table, const json::CancelFlag* cancel)
      : plan_(plan), table_(table), cancel_(cancel) {}

  std::expected<SortValue, SqlError> sort_value(Bytes key, Bytes value) {
    if (plan_.key_source == ColumnPlace::PrimaryKey) {
      if (plan_.single_integer_key) {
        auto integer = decode_integer_key(key);
        if (!integer) return std::unexpected(std::move(integer.error()));
        return SortValue{std::nullopt, Value::integer(*integer)};
      }
      auto values = decode_key_values(key, plan_.key_width);
      if (!values) return std::unexpected(std::move(values.error()));
      return SortValue{std::nullopt, std::move((*values)[plan_.position])};
    }
    auto column = decode_column(value, plan_.position);
    if (!column) return std::unexpected(std::move(column.error()));
    switch (column->state) {
      case StoredColumn::State::Null: return SortValue{};
      case StoredColumn::State::Missing: {
        auto missing = missing_value();
        if (!missing) return std::unexpected(std::move(missing.error()));
        return SortValue{std::nullopt, *missing};
      }
      case StoredColumn::State::Present: break;
    }
    if (column->ref.kind == ValueKind::Text) return SortValue{column->ref, {}};
    auto decoded = column->ref.to_value();
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return SortValue{std::nullopt, std::move(*decoded)};
  }

  // Whether the row passes the plan's filter; every 256th row polls the token.
  std::expected<bool, SqlError> admit(Bytes key, Bytes value) {
    if ((rows_seen_++ & 0xFF) == 0) ROZ_EX_CHECK(check_cancel(cancel_));
    if (!plan_.filter) return true;
    return eval_key_value_predicate(*plan_.filter, key, value);
  }

  // The step of the heap path.
  std::expected<void, SqlError> offer(Bytes key, Bytes value) {
    ROZ_EX_TRY(pass, admit(key, value));
    if (!pass) return {};
    ROZ_EX_TRY(sort, sort_value(key, value));
    auto before = [this](const TopkEntry& a, const TopkEntry& b) { return compare_sort_values(a.sort, b.sort, plan_) < 0; };
    if (heap_.size() >= plan_.k) {
      if (sort.compare(heap_.front().sort, plan_) >= 0) return {};
      std::pop_heap(heap_.begin(), heap_.end(), before);
      heap_.pop_back();
    }
    ROZ_EX_TRY(owned, sort.owned());
    heap_.push_back({std::vector<std::uint8_t>(key.begin(), key.end()),
                     std::vector<std::uint8_t>(value.begin(), value.end()), std::move(owned)});
    std::push_heap(heap_.begin(), heap_.end(), before);
    return {};
  }

  // The step of the ordered-prefix path: false once k rows are kept.
  std::expected<bool, SqlError> collect(Bytes key, Bytes value) {
    ROZ_EX_TRY(pass, admit(key, value));
    if (!pass) return true;
    heap_.push_back({std::vector<std::uint8_t>(key.begin(), key.end()),
                     std::vector<std::uint8_t>(value.begin(), value.end()), Value()});
    return heap_.size() < plan_.k;
  }

  // The kept entries in output order.
  std::expected<std::vector<TopkEntry>, SqlError> ordered(bool sort) {
    if (!sort) return std::move(heap_);
    auto before = [this](const TopkEntry& a, const TopkEntry& b) { return compare_sort_values(a.sort, b.sort, plan_) < 0; };
    if (cancel_ == nullptr) {
      std::stable_sort(heap_.begin(), heap_.end(), before);
      return std::move(heap_);
    }
    ROZ_EX_CHECK(check_cancel(cancel_));
    ROZ_EX_TRY(order, cancellable_permutation_sort(
                          heap_.size(), [&](std::uint64_t a, std::uint64_t b) { return before(heap_[a], heap_[b]); },
                          cancel_));
    std::vector<TopkEntry> out;
    out.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(cancel_, i));
      out.push_back(std::move(heap_[order[i]]));
    }
    ROZ_EX_CHECK(check_cancel(cancel_));
    return out;
  }

 private:
  // A row stored before the sort column existed reads its DEFAULT, which has
  // no volatile call and is evaluated once.
  std::expected<Value, SqlError> missing_value() {
    if (!missing_) {
      const ColumnDef& c = table_.columns()[plan_.column];
      if (!c.default_expr) {
        missing_ = Value();
      } else {
        missing_ = eval_column_default(*c.default_expr, c.data_type, c.nullable, c.name, table_.strict, cancel_);
      }
    }
    return *missing_;
  }

  const TopkPlan& plan_;
  const TableSchema& table_;
  const json::CancelFlag* cancel_;
  std::uint64_t rows_seen_ = 0;
  std::vector<TopkEntry> heap_;
  std::optional<std::expected<Value, SqlError>> missing_;
};

std::expected<QueryResult, SqlError> finish_topk_rows(std::vector<Row> rows, const TableSchema& table,
                                                      const SelectStmt& select, const json::CancelFlag* cancel) {
  ROZ_EX_CHECK(apply_offset_limit(rows, select.limit, select.offset, cancel));
  return project_rows(std::move(rows), table.columns(), select.columns, cancel, nullptr);
}

template <class Txn, class Walk>
std::expected<QueryResult, SqlError> run_topk(const TopkPlan& plan, const TableSchema& table, const SelectStmt& select,
                                              Txn& txn, Walk&& walk) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  if (plan.k == 0) return finish_topk_rows({}, table, select, cancel);
  ROZ_EX_TRY(decode_plan, select_decode_plan(table, select, cancel));
  const ValueKind kind = table.columns()[plan.column].data_type.kind;
  const bool key_order = plan.key_source == ColumnPlace::PrimaryKey && plan.position == 0 && !plan.descending &&
                         plan.collation == Collation::Binary && kind != ValueKind::Interval &&
                         kind != ValueKind::Array && kind != ValueKind::Vector;
  TopkRun run(plan, table, cancel);
  ROZ_EX_CHECK(walk(txn, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (key_order) return run.collect(key, value);
    ROZ_EX_CHECK(run.offer(key, value));
    return true;
  }));
  ROZ_EX_TRY(entries, run.ordered(!key_order));
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(cancel, i));
    ROZ_EX_TRY(row, decode_row_with_plan_or_full(decode_plan ? &*decode_plan : nullptr, table, entries[i].key,
                                                 entries[i].value, cancel));
    rows.push_back(std::move(row));
  }
  return finish_topk_rows(std::move(rows), table, select, cancel);
}

}  // namespace

namespace {

// Removes one COLLATE around an ORDER BY operand, giving its collation.
const Expr& without_collate(const Expr& e, std::optional<Collation>& collation) {
  if (const auto* c = e.get_if<Expr::Collate>()) {
    collation = c->collation;
    return *c->expr;
  }
  return e;
}

}  // namespace

std::optional<std::size_t> order_by_column(const OrderByItem& item, const SelectStmt& select, const TableSchema& table,
                                       std::optional<Collation>& collation) {
  const auto resolver = table.resolver();
  if (item.output_ordinal) {
    std::uint64_t at = *item.output_ordinal;
    for (const SelectColumn& column : select.columns) {
      if (const auto* e = column.get_if<SelectColumn::ExprItem>()) {
        if (at == 0) return resolve_column_ref(without_collate(e->expr, collation), *resolver);
        --at;
      } else {
        if (at < table.columns().size()) return at;
        at -= table.columns().size();
      }
    }
    return std::nullopt;
  }
  return resolve_column_ref(without_collate(item.expr, collation), *resolver);
}

std::expected<std::optional<TopkPlan>, SqlError> plan_topk_scan(const SelectStmt& select, const TableSchema& table) {
  using Result = std::optional<TopkPlan>;
  if (select.order_by.size() != 1 || !select.limit || !select.group_by.empty() || select.having ||
      !select.joins.empty() || select.distinct) {
    return Result();
  }
  for (const SelectColumn& item : select.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && contains_window_function(e->expr)) return Result();
  }
  for (const SelectColumn& item : select.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && contains_aggregate(e->expr, false)) return Result();
  }
  TopkPlan plan;
  if (select.where_clause) {
    plan.filter = compile_key_value_predicate(*select.where_clause, table);
    if (!plan.filter) return Result();
    // A primary-key range bounds the walk; any narrower path reads fewer
    // rows than a walk would.
    const AccessPath path = plan_table_access(table, &*select.where_clause, true);
    if (!path.is<AccessPath::FullScan>() && !path.is<AccessPath::PkRangeScan>()) return Result();
  }
  const OrderByItem& item = select.order_by.front();
  std::optional<Collation> collation;
  const auto column = order_by_column(item, select, table, collation);
  if (!column) return Result();
  const ColumnDef& def = table.columns()[*column];
  if (def.generated_kind == GeneratedKind::Virtual) return Result();
  if (def.default_expr && find_volatile_call(*def.default_expr)) return Result();
  plan.collation = collation.value_or(def.collation);
  plan.column = *column;
  plan.key_width = table.key_positions().size();
  bool in_key = false;
  for (std::size_t k = 0; k < table.key_positions().size(); ++k) {
    if (table.key_positions()[k] == *column) {
      plan.key_source = ColumnPlace::PrimaryKey;
      plan.position = k;
      in_key = true;
    }
  }
  if (!in_key) {
    const auto slot = stored_slot(table, *column);
    if (!slot) return Result();
    plan.key_source = ColumnPlace::StoredValue;
    plan.position = *slot;
  }
  ROZ_EX_TRY(limit, eval_limit_value(*select.limit, nullptr));
  std::int64_t offset = 0;
  if (select.offset) {
    ROZ_EX_TRY(value, eval_limit_value(*select.offset, nullptr));
    offset = std::max<std::int64_t>(value, 0);
  }
  plan.k = limit <= 0 ? 0 : static_cast<std::uint64_t>(limit) + static_cast<std::uint64_t>(offset);
  plan.single_integer_key = table.key_positions().size() == 1 &&
                            table.columns()[table.key_positions().front()].data_type.kind == ValueKind::Integer;
  plan.descending = item.descending;
  plan.nulls_first = item.nulls_first.value_or(!item.descending);
  return Result(std::move(plan));
}

namespace {

// The primary-key range the WHERE gives the walk, when it gives one.
std::optional<AccessPath::PkRangeScan> walk_range(const TableSchema& table, const SelectStmt& select) {
  if (!select.where_clause) return std::nullopt;
  AccessPath path = plan_table_access(table, &*select.where_clause, true);
  if (auto* range = std::get_if<AccessPath::PkRangeScan>(&path.node)) return std::move(*range);
  return std::nullopt;
}

// The step over the rows of `range` only: rows below it are passed over,
// the first row past it ends the walk.
template <class Step>
auto within(const AccessPath::PkRangeScan& range, Step& step) {
  return [&range, &step](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ROZ_EX_TRY(place, pk_range_place(key, range));
    if (place == KeyRange::Past) return false;
    if (place == KeyRange::Below) return true;
    return step(key, value);
  };
}

}  // namespace

std::expected<QueryResult, SqlError> execute_topk_scan(const TopkPlan& plan, const TableSchema& table,
                                                       const SelectStmt& select, txn::ReadTxn& txn) {
  const std::optional<AccessPath::PkRangeScan> range = walk_range(table, select);
  return run_topk(plan, table, select, txn, [&](txn::ReadTxn& r, auto&& step) -> std::expected<void, SqlError> {
    if (!range) return full_scan_walk(r, table.name, step);
    return leaf_walk(r, table.name, LeafWalkOptions{range->start_key, std::nullopt, CancelPoll::PerLeaf},
                     within(*range, step));
  });
}

std::expected<QueryResult, SqlError> execute_topk_scan(const TopkPlan& plan, const TableSchema& table,
                                                       const SelectStmt& select, txn::WriteTxn& txn) {
  const std::optional<AccessPath::PkRangeScan> range = walk_range(table, select);
  return run_topk(plan, table, select, txn, [&](txn::WriteTxn& w, auto&& step) -> std::expected<void, SqlError> {
    if (!range) return visit_table_rows(w, table.name, {}, step);
    return visit_table_rows(w, table.name, range->start_key, within(*range, step));
  });
}

}  // namespace roz::sql
