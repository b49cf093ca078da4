#include "sql/executor/scan/topk.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "sql/convert/expr_restrictions.h"
#include "sql/encoding/key_encoding.h"
#include "sql/encoding/row_format.h"
#include "sql/eval/column_references.h"
#include "sql/eval/session_cells.h"
#include "sql/eval/volatility.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/order_keys.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/order/sort_keys.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/scan/bytes_filter.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/index_order.h"
#include "sql/executor/scan/integer_row_program.h"
#include "sql/executor/scan/scan.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/subquery/query_shape.h"
#include "sql/planner/access_path.h"
#include "sql/planner/projection.h"
#include "sql/schema/stored_row.h"
#include "sql/stmt/aggregate_function.h"
#include "sql/types/ordering.h"
#include "sql/types/utf8.h"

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

// The columns `expr` reads, through the table's resolver; none when a
// reference does not resolve (the general path reports it).
std::optional<std::vector<std::size_t>> columns_read(const Expr& expr, const TableSchema& table) {
  const auto resolver = table.resolver();
  std::vector<std::size_t> out;
  bool resolved = true;
  for_each_column_reference(expr, [&](const Expr& e) {
    if (auto position = resolve_column_ref(e, *resolver)) {
      out.push_back(*position);
    } else {
      resolved = false;
    }
  });
  if (!resolved) return std::nullopt;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An expression a fused scan may compute per row: no subquery, aggregate or
// window call, and every column it reads resolves.
bool computable_per_row(const Expr& expr, const TableSchema& table) {
  return !contains_subquery(expr) && !contains_aggregate(expr, true) && !contains_window_function(expr) &&
         columns_read(expr, table).has_value();
}

// What an ORDER BY item sorts by: an expression over the input row, or the
// table column at an output position of `*`.
struct OrderSource {
  const Expr* expr = nullptr;
  std::size_t column = 0;
};

std::optional<OrderSource> order_source(const OrderByItem& item, const SelectStmt& select, const TableSchema& table) {
  if (!item.output_ordinal) return OrderSource{&item.expr, 0};
  std::uint64_t at = *item.output_ordinal;
  for (const SelectColumn& column : select.columns) {
    if (const auto* e = column.get_if<SelectColumn::ExprItem>()) {
      if (at == 0) return OrderSource{&e->expr, 0};
      --at;
    } else if (column.is<SelectColumn::AllColumns>()) {
      if (at < table.columns().size()) return OrderSource{nullptr, static_cast<std::size_t>(at)};
      at -= table.columns().size();
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The WHERE of a run: the encoded predicate on the stored bytes, or the
// residual over the columns it reads, decoded into the run's scratch row;
// none when the walk's key range is the WHERE.
class RowFilter {
 public:
  static std::expected<RowFilter, SqlError> create(const TopkPlan& plan, const TableSchema& table, const Expr* where,
                                                   bool covered_by_range) {
    RowFilter filter;
    if (where == nullptr || covered_by_range) return filter;
    if (plan.filter) {
      filter.encoded_ = &*plan.filter;
      return filter;
    }
    if (!plan.residual_filter) return std::unexpected(SqlError::internal_fault("a TOPK plan without its filter"));
    filter.resolver_ = table.resolver();
    filter.node_ = compile_filter_node(*where, *filter.resolver_);
    filter.bytes_ = BytesFilter::compile(*where, table, statement_parameters());
    const auto columns = columns_read(*where, table);
    if (!columns) return std::unexpected(SqlError::internal_fault("a TOPK filter over unresolved columns"));
    ROZ_EX_TRY(decode, RowDecodePlan::create(table, *columns));
    filter.plan_ = std::move(decode);
    return filter;
  }

  std::expected<bool, SqlError> passes(Bytes key, Bytes value, Row& scratch, const json::CancelFlag* cancel) const {
    if (encoded_ != nullptr) return eval_key_value_predicate(*encoded_, key, value);
    if (!node_) return true;
    if (bytes_) {
      ROZ_EX_TRY(verdict, bytes_->test(key, value));
      if (verdict != BytesFilter::Verdict::Undecided) return verdict == BytesFilter::Verdict::Accept;
    }
    ROZ_EX_CHECK(plan_->decode_row(key, value, scratch, cancel));
    ROZ_EX_TRY(verdict, eval_filter_node(*node_, row_context(*resolver_, scratch, cancel)));
    return filter_accepts(verdict);
  }

  // The columns a passing row holds decoded in the scratch row: none when
  // the row may have been tested on its bytes.
  std::span<const std::size_t> decoded() const {
    return plan_ && !bytes_ ? std::span<const std::size_t>(plan_->needed) : std::span<const std::size_t>();
  }

 private:
  const EncodedPredicate* encoded_ = nullptr;
  std::shared_ptr<const ColumnResolver> resolver_;
  std::optional<FilterNode> node_;
  std::optional<BytesFilter> bytes_;
  std::optional<RowDecodePlan> plan_;
};

// Ordering by one stored column, its value read in place.
class ColumnSort {
 public:
  using Key = Value;

  ColumnSort(const TopkPlan& plan, const TableSchema& table, const json::CancelFlag* cancel)
      : plan_(plan),
        table_(table),
        cancel_(cancel),
        text_column_(plan.key_source == ColumnPlace::StoredValue && plan.column < table.columns().size() &&
                     table.columns()[plan.column].data_type.kind == ValueKind::Text) {}

  bool before(const Key& a, const Key& b) const { return compare_sort_values(a, b, plan_) < 0; }

  // The row's sort value into `out` when the row comes strictly before
  // `top` (always without a top); false otherwise. A stored text of a TEXT
  // sort column is compared on its bytes and copied out only when the row
  // comes before the top.
  std::expected<bool, SqlError> read(Bytes key, Bytes value, Row&, const Key* top, Key& out) {
    if (text_column_) {
      if (const std::optional<std::string_view> text = stored_text(value)) {
        if (top != nullptr && compare_stored_text(*text, *top, plan_) >= 0) return false;
        out = Value::text(*text);
        return true;
      }
    }
    ROZ_EX_TRY(sort, sort_value(key, value));
    if (top != nullptr && sort.compare(*top, plan_) >= 0) return false;
    ROZ_EX_TRY(owned, sort.owned());
    out = std::move(owned);
    return true;
  }

 private:
  // A well-formed stored text of a TEXT sort column, straight from its
  // cell; anything else (NULL, a row older than the column, bytes that are
  // not valid) goes through the column decode, which reports what is wrong.
  std::optional<std::string_view> stored_text(Bytes value) const {
    auto located = locate_cell(value, plan_.position);
    if (!located || located->state != LocatedCell::State::Present || located->cell.tag != kTagText) return std::nullopt;
    const Bytes payload = located->cell.payload(value);
    if (!is_valid_utf8(payload)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
  }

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
  const bool text_column_;  // the sort column is TEXT: its stored texts are compared on their bytes
  std::optional<std::expected<Value, SqlError>> missing_;
};

// Ordering by key vectors: one value per ORDER BY item, computed over the
// columns the items read.
class KeyVectorSort {
 public:
  using Key = SortKey;

  static std::expected<KeyVectorSort, SqlError> create(const TableSchema& table, const SelectStmt& select,
                                                       std::span<const std::size_t> decoded_by_filter,
                                                       const json::CancelFlag* cancel) {
    KeyVectorSort sort;
    sort.items_ = select.order_by;
    sort.resolver_ = table.resolver();
    sort.cancel_ = cancel;
    // The columns each item reads.
    std::vector<std::vector<std::size_t>> columns;
    bool names_outputs = false;
    for (const OrderByItem& item : select.order_by) {
      names_outputs = names_outputs || item.output_ordinal || item.output_name;
      const auto source = order_source(item, select, table);
      if (!source) return std::unexpected(SqlError::internal_fault("a TOPK item without its source"));
      if (source->expr == nullptr) {
        sort.nodes_.push_back(FilterNode{FilterNode::Column{source->column}});
        columns.push_back({source->column});
      } else {
        sort.nodes_.push_back(compile_filter_node(*source->expr, *sort.resolver_));
        auto read = columns_read(*source->expr, table);
        if (!read) return std::unexpected(SqlError::internal_fault("a TOPK item over unresolved columns"));
        columns.push_back(std::move(*read));
      }
      const FilterNode& node = sort.nodes_.back();
      if (!std::holds_alternative<FilterNode::Column>(node.node) &&
          !std::holds_alternative<FilterNode::Constant>(node.node)) {
        sort.eager_ = sort.nodes_.size();
      }
    }
    sort.eager_ = std::max<std::size_t>(sort.eager_, 1);
    // The comparison the general path makes: output columns' collations
    // where an item names one.
    if (names_outputs) {
      const std::vector<ColumnDef> outputs = build_output_columns(select.columns, table.columns());
      ROZ_EX_TRY(collations, sort_key_collations(select.order_by, table.columns(), outputs));
      sort.collations_ = std::move(collations);
    } else {
      sort.collations_ = order_key_collations(select.order_by, *sort.resolver_);
    }
    // The eager items' columns are decoded for every row, the others' only
    // when those items are computed.
    auto plan_of = [&](std::size_t from, std::size_t to,
                       std::span<const std::size_t> decoded) -> std::expected<RowDecodePlan, SqlError> {
      std::vector<std::size_t> wanted;
      for (std::size_t i = from; i < to; ++i) wanted.insert(wanted.end(), columns[i].begin(), columns[i].end());
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      ROZ_EX_TRY(decode, RowDecodePlan::create(table, wanted));
      decode.exclude_columns(decoded);
      return decode;
    };
    std::vector<const FilterNode*> eager_nodes;
    for (std::size_t i = 0; i < sort.eager_; ++i) eager_nodes.push_back(&sort.nodes_[i]);
    sort.integer_ = IntegerRowProgram::compile(eager_nodes, table, statement_parameters());
    ROZ_EX_TRY(eager, plan_of(0, sort.eager_, decoded_by_filter));
    std::vector<std::size_t> decoded(decoded_by_filter.begin(), decoded_by_filter.end());
    // Rows whose eager items the integer program computes have no eager
    // column decoded: the later items decode what they read.
    if (!sort.integer_) decoded.insert(decoded.end(), eager.needed.begin(), eager.needed.end());
    std::sort(decoded.begin(), decoded.end());
    ROZ_EX_TRY(rest, plan_of(sort.eager_, sort.nodes_.size(), decoded));
    sort.eager_plan_ = std::move(eager);
    sort.rest_plan_ = std::move(rest);
    return sort;
  }

  bool before(const Key& a, const Key& b) const { return compare_sort_keys(a, b, items_, collations_) < 0; }

  // The row's key vector into `out` when the row comes strictly before
  // `top` (always without a top); false otherwise. The items up to the last
  // that can fail are computed for every row, the others only while the
  // earlier ones tie with the top.
  std::expected<bool, SqlError> read(Bytes key, Bytes value, Row& scratch, const Key* top, Key& out) {
    // Made where it is used: a decode may resize the scratch row.
    auto context = [&] { return row_context(*resolver_, scratch, cancel_); };
    out.resize(nodes_.size());
    bool computed_on_bytes = false;
    if (integer_) {
      ROZ_EX_TRY(computed, integer_->eval(key, value, std::span<Value>(out).first(eager_)));
      computed_on_bytes = computed;
    }
    if (!computed_on_bytes) {
      ROZ_EX_CHECK(eager_plan_->decode_row(key, value, scratch, cancel_));
      for (std::size_t i = 0; i < eager_; ++i) {
        ROZ_EX_TRY(v, eval_filter_node(nodes_[i], context()));
        out[i] = std::move(v);
      }
    }
    std::size_t computed = eager_;
    auto compute_next = [&]() -> std::expected<void, SqlError> {
      if (computed == eager_) ROZ_EX_CHECK(rest_plan_->decode_row(key, value, scratch, cancel_));
      ROZ_EX_TRY(v, eval_filter_node(nodes_[computed], context()));
      out[computed++] = std::move(v);
      return {};
    };
    if (top != nullptr) {
      for (std::size_t i = 0;; ++i) {
        if (i == computed) {
          if (computed == nodes_.size()) return false;  // ties with the top
          ROZ_EX_CHECK(compute_next());
        }
        const auto c = compare_item(out, *top, i);
        if (c > 0) return false;
        if (c < 0) break;
      }
    }
    while (computed < nodes_.size()) ROZ_EX_CHECK(compute_next());
    return true;
  }

 private:
  std::weak_ordering compare_item(std::span<const Value> a, std::span<const Value> b, std::size_t i) const {
    // Two integers, the common key of computed items, without the general
    // value order.
    if (a[i].kind() == ValueKind::Integer && b[i].kind() == ValueKind::Integer) {
      const std::weak_ordering c = a[i].as_integer() <=> b[i].as_integer();
      return items_[i].descending ? 0 <=> c : c;
    }
    const std::span<const std::uint8_t> collation =
        i < collations_.size() ? std::span<const std::uint8_t>(collations_).subspan(i, 1) : std::span<const std::uint8_t>();
    return compare_sort_keys(a.subspan(i, 1), b.subspan(i, 1), items_.subspan(i, 1), collation);
  }

  std::span<const OrderByItem> items_;
  std::vector<FilterNode> nodes_;
  std::vector<std::uint8_t> collations_;
  std::optional<IntegerRowProgram> integer_;  // the eager items, when it computes them
  std::optional<RowDecodePlan> eager_plan_;
  std::optional<RowDecodePlan> rest_plan_;
  std::shared_ptr<const ColumnResolver> resolver_;
  std::size_t eager_ = 0;
  const json::CancelFlag* cancel_ = nullptr;
};

template <class Key>
struct TopkEntry {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;
  Key sort;
};

void assign_bytes(std::vector<std::uint8_t>& to, Bytes from) { to.assign(from.begin(), from.end()); }

template <class Sort>
class TopkRun {
 public:
  using Key = typename Sort::Key;
  using Entry = TopkEntry<Key>;

  TopkRun(const TopkPlan& plan, const RowFilter& filter, Sort& sort, const json::CancelFlag* cancel)
      : k_(plan.k), skip_(plan.skip), filter_(filter), sort_(sort), cancel_(cancel) {}

  // Whether the row passes the WHERE; every 256th row polls the token.
  std::expected<bool, SqlError> admit(Bytes key, Bytes value) {
    if ((rows_seen_++ & 0xFF) == 0) ROZ_EX_CHECK(check_cancel(cancel_));
    return filter_.passes(key, value, scratch_, cancel_);
  }

  // The step of the heap path. A sort key's error is kept for the end, so
  // that a later row's WHERE error comes first, as on the general path.
  std::expected<void, SqlError> offer(Bytes key, Bytes value) {
    ROZ_EX_TRY(pass, admit(key, value));
    if (!pass || key_error_) return {};
    const bool full = heap_.size() >= k_;
    auto read = sort_.read(key, value, scratch_, full ? &heap_.front().sort : nullptr, candidate_);
    if (!read) {
      key_error_ = std::move(read.error());
      return {};
    }
    if (!*read) return {};
    auto before = [this](const Entry& a, const Entry& b) { return sort_.before(a.sort, b.sort); };
    if (full) {
      // The entry that leaves the heap is refilled in place.
      std::pop_heap(heap_.begin(), heap_.end(), before);
    } else {
      heap_.emplace_back();
    }
    Entry& entry = heap_.back();
    assign_bytes(entry.key, key);
    assign_bytes(entry.value, value);
    std::swap(entry.sort, candidate_);
    std::push_heap(heap_.begin(), heap_.end(), before);
    return {};
  }

  // The step of the key walk: the rows that pass are counted, the first
  // `skip` of them dropped without a copy; false once k have passed.
  std::expected<bool, SqlError> collect(Bytes key, Bytes value) {
    ROZ_EX_TRY(pass, admit(key, value));
    if (!pass) return true;
    if (passed_++ >= skip_) {
      heap_.push_back({std::vector<std::uint8_t>(key.begin(), key.end()),
                       std::vector<std::uint8_t>(value.begin(), value.end()), Key()});
    }
    return passed_ < k_;
  }

  // The kept entries in output order, or the kept sort key error.
  std::expected<std::vector<Entry>, SqlError> ordered(bool sort) {
    if (key_error_) return std::unexpected(std::move(*key_error_));
    if (!sort) return std::move(heap_);
    auto before = [this](const Entry& a, const Entry& b) { return sort_.before(a.sort, b.sort); };
    if (cancel_ == nullptr) {
      std::stable_sort(heap_.begin(), heap_.end(), before);
      return std::move(heap_);
    }
    ROZ_EX_CHECK(check_cancel(cancel_));
    ROZ_EX_TRY(order, cancellable_permutation_sort(
                          heap_.size(), [&](std::uint64_t a, std::uint64_t b) { return before(heap_[a], heap_[b]); },
                          cancel_));
    std::vector<Entry> out;
    out.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(cancel_, i));
      out.push_back(std::move(heap_[order[i]]));
    }
    ROZ_EX_CHECK(check_cancel(cancel_));
    return out;
  }

 private:
  std::uint64_t k_;
  std::uint64_t skip_;
  std::uint64_t passed_ = 0;
  const RowFilter& filter_;
  Sort& sort_;
  const json::CancelFlag* cancel_;
  std::uint64_t rows_seen_ = 0;
  Row scratch_;
  Key candidate_{};
  std::vector<Entry> heap_;
  std::optional<SqlError> key_error_;
};

// The rows cut by OFFSET (unless the walk dropped them) and LIMIT, and
// projected.
std::expected<QueryResult, SqlError> finish_topk_rows(std::vector<Row> rows, const TableSchema& table,
                                                      const SelectStmt& select, bool skipped,
                                                      const json::CancelFlag* cancel) {
  static const std::optional<Expr> no_offset;
  ROZ_EX_CHECK(apply_offset_limit(rows, select.limit, skipped ? no_offset : select.offset, cancel));
  return project_rows(std::move(rows), table.columns(), select.columns, cancel, nullptr);
}

// The kept rows in output order, the first `skip` of them (those OFFSET
// drops) passed over undecoded, the others decoded for the select list,
// cut by LIMIT and projected.
template <class Entry>
std::expected<QueryResult, SqlError> finish_topk_entries(std::vector<Entry> entries, const TableSchema& table,
                                                         const SelectStmt& select, std::uint64_t skip,
                                                         const json::CancelFlag* cancel) {
  ROZ_EX_TRY(decode_plan, select_decode_plan(table, select, cancel));
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(skip, entries.size()));
  std::vector<Row> rows;
  rows.reserve(entries.size() - first);
  for (std::size_t i = first; i < entries.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(cancel, i - first));
    ROZ_EX_TRY(row, decode_row_with_plan_or_full(decode_plan ? &*decode_plan : nullptr, table, entries[i].key,
                                                 entries[i].value, cancel));
    rows.push_back(std::move(row));
  }
  return finish_topk_rows(std::move(rows), table, select, true, cancel);
}

// `walk(txn, backward, step)` visits the rows in key order, or in reverse
// key order when `backward`.
template <class Sort, class Txn, class Walk>
std::expected<QueryResult, SqlError> run_heap(const TopkPlan& plan, const TableSchema& table, const SelectStmt& select,
                                              const RowFilter& filter, Sort& sort, Txn& txn, Walk& walk) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  TopkRun<Sort> run(plan, filter, sort, cancel);
  if (plan.key_walk) {
    ROZ_EX_CHECK(walk(txn, plan.descending, [&](Bytes key, Bytes value) { return run.collect(key, value); }));
  } else {
    ROZ_EX_CHECK(walk(txn, false, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
      ROZ_EX_CHECK(run.offer(key, value));
      return true;
    }));
  }
  ROZ_EX_TRY(entries, run.ordered(!plan.key_walk));
  // The key walk kept no row that OFFSET drops; the heap kept them all.
  return finish_topk_entries(std::move(entries), table, select, plan.key_walk ? 0 : plan.skip, cancel);
}

template <class Txn, class Walk>
std::expected<QueryResult, SqlError> run_topk(const TopkPlan& plan, const TableSchema& table, const SelectStmt& select,
                                              bool covered_by_range, Txn& txn, Walk&& walk) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  if (plan.k == 0) return finish_topk_rows({}, table, select, false, cancel);
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  ROZ_EX_TRY(filter, RowFilter::create(plan, table, where, covered_by_range));
  if (plan.key_vectors) {
    ROZ_EX_TRY(sort, KeyVectorSort::create(table, select, filter.decoded(), cancel));
    return run_heap(plan, table, select, filter, sort, txn, walk);
  }
  ColumnSort sort(plan, table, cancel);
  return run_heap(plan, table, select, filter, sort, txn, walk);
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

namespace {

// The single stored column an ORDER BY of one item sorts by, in place:
// false when the item is something else.
bool plan_column_sort(const SelectStmt& select, const TableSchema& table, TopkPlan& plan) {
  if (select.order_by.size() != 1) return false;
  const OrderByItem& item = select.order_by.front();
  std::optional<Collation> collation;
  const auto column = order_by_column(item, select, table, collation);
  if (!column) return false;
  const ColumnDef& def = table.columns()[*column];
  if (def.generated_kind == GeneratedKind::Virtual) return false;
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
    if (!slot) return false;
    plan.key_source = ColumnPlace::StoredValue;
    plan.position = *slot;
  }
  plan.single_integer_key = table.key_positions().size() == 1 &&
                            table.columns()[table.key_positions().front()].data_type.kind == ValueKind::Integer;
  plan.descending = item.descending;
  plan.nulls_first = item.nulls_first.value_or(!item.descending);
  return true;
}

// Whether every ORDER BY item has a value the scan can compute per row. A
// column whose DEFAULT has a volatile call is left to the general path.
bool key_vectors_apply(const SelectStmt& select, const TableSchema& table) {
  for (const OrderByItem& item : select.order_by) {
    const auto source = order_source(item, select, table);
    if (!source) return false;
    std::vector<std::size_t> columns{source->column};
    if (source->expr != nullptr) {
      if (!computable_per_row(*source->expr, table)) return false;
      columns = *columns_read(*source->expr, table);
    }
    for (std::size_t column : columns) {
      const ColumnDef& def = table.columns()[column];
      if (def.default_expr && find_volatile_call(*def.default_expr)) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<std::optional<TopkPlan>, SqlError> plan_topk_scan(const SelectStmt& select, const TableSchema& table) {
  using Result = std::optional<TopkPlan>;
  if (select.order_by.empty() || !select.limit || !select.group_by.empty() || select.having ||
      !select.joins.empty() || select.distinct) {
    return Result();
  }
  for (const SelectColumn& item : select.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && (contains_window_function(e->expr) || contains_aggregate(e->expr, false))) return Result();
  }
  TopkPlan plan;
  if (select.where_clause) {
    const Expr& where = *select.where_clause;
    plan.filter = compile_key_value_predicate(where, table);
    if (!plan.filter) {
      if (!computable_per_row(where, table)) return Result();
      plan.residual_filter = true;
    }
    // A primary-key range bounds the walk; any narrower path reads fewer
    // rows than a walk would.
    const AccessPath path = plan_table_access(table, &where, true);
    if (!path.is<AccessPath::FullScan>() && !path.is<AccessPath::PkRangeScan>()) return Result();
  }
  if (!plan_column_sort(select, table, plan)) {
    if (!key_vectors_apply(select, table)) return Result();
    plan.key_vectors = true;
  } else {
    const ColumnDef& def = table.columns()[plan.column];
    if (def.default_expr && find_volatile_call(*def.default_expr)) return Result();
  }
  ROZ_EX_TRY(limit, eval_limit_value(*select.limit, nullptr));
  std::int64_t offset = 0;
  if (select.offset) {
    ROZ_EX_TRY(value, eval_limit_value(*select.offset, nullptr));
    offset = std::max<std::int64_t>(value, 0);
  }
  plan.skip = static_cast<std::uint64_t>(offset);
  plan.k = limit <= 0 ? 0 : static_cast<std::uint64_t>(limit) + plan.skip;
  if (!plan.key_vectors && plan.key_source == ColumnPlace::PrimaryKey && plan.position == 0 &&
      plan.collation == Collation::Binary) {
    // Key columns hold no NULL, so the NULL placement asks nothing of the walk.
    const ValueKind kind = table.columns()[plan.column].data_type.kind;
    plan.key_walk = kind != ValueKind::Interval && kind != ValueKind::Array && kind != ValueKind::Vector;
  }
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

// The step over the rows of `range` only, in a walk in key order or in
// reverse key order (`backward`): rows before the range are passed over,
// the first row after it ends the walk.
template <class Step>
auto within(const AccessPath::PkRangeScan& range, bool backward, Step& step) {
  return [&range, backward, &step](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ROZ_EX_TRY(place, pk_range_place(key, range));
    if (place == KeyRange::Past) return backward;
    if (place == KeyRange::Below) return !backward;
    return step(key, value);
  };
}

// Where a backward walk over the rows of `range` (none: every row) starts.
std::optional<std::vector<std::uint8_t>> backward_start(const std::optional<AccessPath::PkRangeScan>& range) {
  if (!range) return std::nullopt;
  return backward_walk_start({}, range->bounds);
}

std::optional<Bytes> as_bytes(const std::optional<std::vector<std::uint8_t>>& key) {
  return key ? std::optional<Bytes>(Bytes(*key)) : std::nullopt;
}

}  // namespace

std::expected<QueryResult, SqlError> execute_topk_scan(const TopkPlan& plan, const TableSchema& table,
                                                       const SelectStmt& select, txn::ReadTxn& txn) {
  const std::optional<AccessPath::PkRangeScan> range = walk_range(table, select);
  auto walk = [&](txn::ReadTxn& r, bool backward, auto&& step) -> std::expected<void, SqlError> {
    if (backward) {
      const auto start = backward_start(range);
      if (!range) return leaf_walk_backward(r, table.name, std::nullopt, step);
      return leaf_walk_backward(r, table.name, as_bytes(start), within(*range, true, step));
    }
    if (!range) return full_scan_walk(r, table.name, step);
    return leaf_walk(r, table.name, LeafWalkOptions{range->start_key, std::nullopt, CancelPoll::PerLeaf},
                     within(*range, false, step));
  };
  return run_topk(plan, table, select, range && range->covers_where, txn, walk);
}

std::expected<QueryResult, SqlError> execute_topk_scan(const TopkPlan& plan, const TableSchema& table,
                                                       const SelectStmt& select, txn::WriteTxn& txn) {
  const std::optional<AccessPath::PkRangeScan> range = walk_range(table, select);
  auto walk = [&](txn::WriteTxn& w, bool backward, auto&& step) -> std::expected<void, SqlError> {
    if (backward) {
      const auto start = backward_start(range);
      if (!range) return visit_table_rows_backward(w, table.name, std::nullopt, step);
      return visit_table_rows_backward(w, table.name, as_bytes(start), within(*range, true, step));
    }
    if (!range) return visit_table_rows(w, table.name, {}, step);
    return visit_table_rows(w, table.name, range->start_key, within(*range, false, step));
  };
  return run_topk(plan, table, select, range && range->covers_where, txn, walk);
}

}  // namespace roz::sql
