#include "sql/executor/scan/index_order.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/column_references.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/grouping/window_calls.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/query/output_columns.h"
#include "sql/executor/scan/fast_path_recognition.h"
#include "sql/executor/scan/fetched_row_filter.h"
#include "sql/executor/scan/row_fetcher.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/executor/scan/topk.h"
#include "sql/planner/index_candidates.h"
#include "sql/planner/projection.h"
#include "sql/planner/single_table_plan.h"
#include "sql/schema/index_fill.h"
#include "sql/stmt/aggregate_function.h"

namespace roz::sql {
namespace {

// Kinds whose key order is the order ORDER BY gives their values.
bool key_order_sorts(ValueKind kind) {
  switch (kind) {
    case ValueKind::Integer:
    case ValueKind::Real:
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Boolean:
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp: return true;
    default: return false;
  }
}

bool plain_shape(const SelectStmt& select) {
  if (select.order_by.empty() || !select.group_by.empty() || select.having || select.distinct ||
      !select.joins.empty()) {
    return false;
  }
  for (const SelectColumn& item : select.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e != nullptr && (contains_window_function(e->expr) || contains_aggregate(e->expr, false))) return false;
  }
  return std::none_of(select.order_by.begin(), select.order_by.end(),
                      [](const OrderByItem& item) { return contains_aggregate(item.expr, true); });
}

// The ORDER BY's columns when they all sort in one direction with the NULL
// placement of the key order, under the binary rule.
std::optional<std::vector<std::uint16_t>> order_columns(const SelectStmt& select, const TableSchema& table,
                                                        bool& descending) {
  std::vector<std::uint16_t> columns;
  descending = select.order_by.front().descending;
  for (const OrderByItem& item : select.order_by) {
    if (item.descending != descending || item.nulls_first.value_or(!descending) != !descending) return std::nullopt;
    std::optional<Collation> collation;
    const auto column = order_by_column(item, select, table, collation);
    if (!column) return std::nullopt;
    const ColumnDef& def = table.columns()[*column];
    if (collation.value_or(def.collation) != Collation::Binary || !is_plain_key_column(def)) return std::nullopt;
    if (!key_order_sorts(def.data_type.kind) || def.generated_kind == GeneratedKind::Virtual) return std::nullopt;
    columns.push_back(static_cast<std::uint16_t>(*column));
  }
  return columns;
}

// The scan of `index` whose ordered keys are `columns`: the index's equality
// prefix from the WHERE must end right before them.
std::optional<AccessPath::IndexScan> ordered_scan(const TableSchema& table, const IndexDef& index,
                                                  std::span<const std::uint16_t> columns, const WhereTerms* terms) {
  if (!index.kind.is_btree() || index.predicate_expr || index.keys.empty()) return std::nullopt;
  std::vector<std::uint16_t> keys;
  for (const IndexKey& k : index.keys) {
    const auto* column = std::get_if<IndexKeyColumn>(&k);
    if (column == nullptr || column->collation != Collation::Binary) return std::nullopt;
    keys.push_back(column->position);
  }
  // The entries of an index that is not unique end with the primary key,
  // so past its own keys it is ordered by that key.
  std::vector<std::uint16_t> ordered = keys;
  if (!index.unique) {
    for (const std::size_t p : table.key_positions()) ordered.push_back(static_cast<std::uint16_t>(p));
  }
  std::optional<IndexCandidate> candidate;
  if (terms != nullptr) candidate = plan_index_scan(table, index, *terms);
  AccessPath::IndexScan scan;
  if (candidate) {
    scan = std::move(candidate->scan);
  } else {
    scan.index_name = index.name;
    scan.btree_name = index_tree_name(table.name, index.name);
    scan.key_columns = keys;
    scan.unique = index.unique;
  }
  if (scan.prefix_len + columns.size() > ordered.size()) return std::nullopt;
  if (!std::equal(columns.begin(), columns.end(), ordered.begin() + static_cast<std::ptrdiff_t>(scan.prefix_len))) {
    return std::nullopt;
  }
  return scan;
}

// A WHERE whose own path reads few rows keeps it: a point read, a key
// prefix, an inverted lookup, or another index's equality prefix.
bool where_prefers_its_path(const AccessPath& path, const AccessPath::IndexScan& ordered) {
  if (path.is<AccessPath::FullScan>() || path.is<AccessPath::PkRangeScan>()) return false;
  const auto* scan = path.get_if<AccessPath::IndexScan>();
  if (scan == nullptr) return true;
  return scan->index_name != ordered.index_name && scan->prefix_len > 0;
}

std::optional<std::vector<std::uint8_t>> backward_start(const AccessPath::IndexScan& scan) {
  return backward_walk_start(scan.prefix_key, scan.bounds);
}

// The entries of one round: the primary keys in walk order, at most `batch`,
// and the entry key to resume after (none: the walk is over).
struct Round {
  std::vector<std::vector<std::uint8_t>> keys;
  std::optional<std::vector<std::uint8_t>> resume;
};

// Takes one entry into the round; false ends the round.
struct RoundStep {
  const AccessPath::IndexScan& scan;
  std::size_t index_columns;
  std::size_t pk_columns;
  bool descending;
  std::uint64_t batch;
  Round& round;

  std::expected<bool, SqlError> operator()(Bytes key, Bytes value) {
    if (!detail::has_prefix(key, scan.prefix_key)) return false;
    ROZ_EX_TRY(place, key_range_check(key, scan.prefix_len, scan.bounds, index_columns));
    if (place == (descending ? KeyRange::Past : KeyRange::Below)) return true;
    if (place != KeyRange::InRange) return false;
    ROZ_EX_TRY(pk, primary_key_from_index_entry(key, value, scan.unique, index_columns, pk_columns));
    round.keys.push_back(std::move(pk));
    if (round.keys.size() < batch) return true;
    round.resume = std::vector<std::uint8_t>(key.begin(), key.end());
    return false;
  }
};

// The step over each row an entry names: the rows that pass the WHERE are
// counted, the first `skip` of them dropped, decoded only where their bytes
// do not decide the WHERE; the others are decoded and kept. False once the
// k-th has passed.
class FetchedRows {
 public:
  FetchedRows(const IndexOrderPlan& plan, const TableSchema& table, const Expr* where, const json::CancelFlag* cancel,
              std::vector<Row>& out)
      : plan_(plan), table_(table), where_(where), cancel_(cancel), filter_(FetchedRowFilter::of(table, where)),
        out_(out) {}

  std::expected<bool, SqlError> operator()(Bytes pk, Bytes stored) {
    if (passed_ < plan_.skip) {
      ROZ_EX_TRY(pass, filter_.passes(table_, pk, stored, where_, cancel_));
      if (pass) ++passed_;
    } else {
      ROZ_EX_TRY(row, filter_.filter(table_, pk, stored, where_, nullptr, cancel_));
      if (!row) return true;
      out_.push_back(std::move(*row));
      ++passed_;
    }
    return passed_ < plan_.k;
  }

  // The rows still to pass.
  std::uint64_t room() const { return plan_.k - passed_; }

 private:
  const IndexOrderPlan& plan_;
  const TableSchema& table_;
  const Expr* where_;
  const json::CancelFlag* cancel_;
  FetchedRowFilter filter_;
  std::vector<Row>& out_;
  std::uint64_t passed_ = 0;
};

// The walk in rounds: `walk(resume, step)` visits entries from the start
// (no resume) or strictly after `resume` in walk order; `fetch(pk)` gives a
// row's stored value.
template <class Walk, class Fetch>
std::expected<ScanOutput, SqlError> collect(const IndexOrderPlan& plan, const TableSchema& table, const Expr* where,
                                            const json::CancelFlag* cancel, Walk&& walk, Fetch&& fetch) {
  ScanOutput out;
  out.where_applied = true;
  ROZ_EX_CHECK(check_cancel(cancel));
  const std::size_t index_columns = plan.scan.key_columns.size();
  const std::size_t pk_columns = table.primary_key().size();
  FetchedRows keep(plan, table, where, cancel, out.rows);
  std::optional<std::vector<std::uint8_t>> resume;
  bool more = plan.k > 0;
  while (more) {
    Round round;
    const std::uint64_t batch = std::clamp<std::uint64_t>(keep.room(), kIndexBatchMin, kIndexBatchMax);
    RoundStep step{plan.scan, index_columns, pk_columns, plan.descending, batch, round};
    ROZ_EX_CHECK(walk(resume, step));
    for (const auto& pk : round.keys) {
      ROZ_EX_TRY(value, fetch(pk));
      if (!value) continue;
      ROZ_EX_TRY(go, keep(pk, *value));
      if (!go) {
        more = false;
        break;
      }
    }
    if (!round.resume) break;
    resume = std::move(round.resume);
  }
  return out;
}

// The walk of a read snapshot: the rows of the entries are fetched as the
// walk meets them, a batch of at most the rows still wanted at a time (the
// snapshot's pages stay valid while the walk holds its leaf), so no primary
// key is kept past its batch and the walk stops at the k-th row.
template <class Walk>
std::expected<ScanOutput, SqlError> collect_fetching(const IndexOrderPlan& plan, const TableSchema& table,
                                                     const Expr* where, txn::ReadTxn& txn, Walk&& walk) {
  ScanOutput out;
  out.where_applied = true;
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  ROZ_EX_CHECK(check_cancel(cancel));
  if (plan.k == 0) return out;
  ROZ_EX_TRY(rows, RowFetcher::open(txn, table.name));
  BatchedFetch batch(std::move(rows));
  const std::size_t index_columns = plan.scan.key_columns.size();
  const std::size_t pk_columns = table.primary_key().size();
  FetchedRows keep(plan, table, where, cancel, out.rows);
  auto walked = walk([&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (!detail::has_prefix(key, plan.scan.prefix_key)) return false;
    ROZ_EX_TRY(place, key_range_check(key, plan.scan.prefix_len, plan.scan.bounds, index_columns));
    if (place == (plan.descending ? KeyRange::Past : KeyRange::Below)) return true;
    if (place != KeyRange::InRange) return false;
    ROZ_EX_CHECK(primary_key_from_index_entry_into(key, value, plan.scan.unique, index_columns, pk_columns,
                                                   batch.next_key()));
    return batch.add(keep.room(), keep);
  });
  ROZ_EX_CHECK(batch.finish(std::move(walked), keep));
  return out;
}

// The table-wide rows of a covering plan's entries, each built into a row
// the caller may reuse: every key value of the entry decoded in turn
// straight into the columns it fills (the primary key's last, as it is the
// row's own), every other column left NULL.
class CoveringRows {
 public:
  CoveringRows(const IndexOrderPlan& plan, const TableSchema& table)
      : width_(table.columns().size()),
        index_columns_(plan.scan.key_columns.size()),
        pk_columns_(table.primary_key().size()),
        unique_(plan.scan.unique) {
    for (const auto& [column, slot] : *plan.covering) fills_.push_back({slot, column});
    for (std::size_t j = 0; j < pk_columns_; ++j) fills_.push_back({index_columns_ + j, table.primary_key()[j]});
    std::stable_sort(fills_.begin(), fills_.end(), [](const Fill& a, const Fill& b) { return a.part < b.part; });
  }

  std::expected<void, SqlError> fill(Bytes key, Bytes value, Row& row) {
    const bool pk_in_value = unique_ && !value.empty();
    if (row.size() != width_) row.assign(width_, Value());
    std::size_t next = 0;
    ROZ_EX_CHECK(decode(key, 0, pk_in_value ? index_columns_ : index_columns_ + pk_columns_, next, row));
    if (pk_in_value) ROZ_EX_CHECK(decode(value, index_columns_, index_columns_ + pk_columns_, next, row));
    return {};
  }

 private:
  struct Fill {
    std::size_t part;
    std::size_t column;
  };

  // Decodes parts [from, to) of `bytes`, each into the columns it fills.
  std::expected<void, SqlError> decode(Bytes bytes, std::size_t from, std::size_t to, std::size_t& next, Row& row) {
    for (std::size_t part = from; part < to; ++part) {
      ROZ_EX_TRY(decoded, decode_key_value(bytes));
      bytes = bytes.subspan(decoded.used);
      for (; next < fills_.size() && fills_[next].part == part; ++next) {
        const bool last = next + 1 == fills_.size() || fills_[next + 1].part != part;
        row[fills_[next].column] = last ? std::move(decoded.value) : decoded.value;
      }
    }
    return {};
  }

  std::vector<Fill> fills_;  // in part order
  std::size_t width_;
  std::size_t index_columns_;
  std::size_t pk_columns_;
  bool unique_;
};

// The walk of a covering plan: `walk(step)` visits the entries in walk
// order from the start; each row that passes the WHERE, the first `skip`
// of them apart, goes to `emit`, built in one row that `emit` may keep
// (move) or read; false from `emit` stops the walk. Without a WHERE the
// skipped entries are not decoded.
template <class Walk, class Emit>
std::expected<void, SqlError> walk_covering(const IndexOrderPlan& plan, const TableSchema& table, const Expr* where,
                                            std::uint64_t skip, const json::CancelFlag* cancel, Walk&& walk,
                                            Emit&& emit) {
  const auto resolver = table.resolver();
  // A WHERE that is one comparison of a primary-key column with a constant
  // is tested on that column's value, as the stored-bytes scans test it.
  std::optional<CompiledComparison> on_key;
  std::optional<FilterNode> filter;
  if (where != nullptr) {
    on_key = compile_comparison(*where, table);
    if (on_key && on_key->place != ColumnPlace::PrimaryKey) on_key.reset();
    if (!on_key) filter = compile_filter_node(*where, *resolver);
  }
  const std::size_t compared = on_key ? table.primary_key()[on_key->key_position] : 0;
  const std::size_t index_columns = plan.scan.key_columns.size();
  CoveringRows rows(plan, table);
  Row row;
  return walk([&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    if (!detail::has_prefix(key, plan.scan.prefix_key)) return false;
    ROZ_EX_TRY(place, key_range_check(key, plan.scan.prefix_len, plan.scan.bounds, index_columns));
    if (place == (plan.descending ? KeyRange::Past : KeyRange::Below)) return true;
    if (place != KeyRange::InRange) return false;
    if (skip > 0 && where == nullptr) {
      --skip;
      return true;
    }
    ROZ_EX_CHECK(rows.fill(key, value, row));
    if (on_key) {
      ROZ_EX_TRY(kept, eval_comparison_on_value(*on_key, row[compared]));
      if (!kept) return true;
    } else if (filter) {
      ROZ_EX_TRY(verdict, eval_filter_node(*filter, row_context(*resolver, row, cancel)));
      if (!filter_accepts(verdict)) return true;
    }
    if (skip > 0) {
      --skip;
      return true;
    }
    return emit(row);
  });
}

template <class Walk>
std::expected<ScanOutput, SqlError> collect_covering(const IndexOrderPlan& plan, const TableSchema& table,
                                                     const Expr* where, const json::CancelFlag* cancel, Walk&& walk) {
  ScanOutput out;
  out.where_applied = true;
  ROZ_EX_CHECK(check_cancel(cancel));
  if (plan.k == 0) return out;
  const std::uint64_t wanted = plan.k - plan.skip;
  ROZ_EX_CHECK(walk_covering(plan, table, where, plan.skip, cancel, walk, [&](Row& row) -> std::expected<bool, SqlError> {
    out.rows.push_back(std::move(row));
    return out.rows.size() < wanted;
  }));
  return out;
}

// A covering walk without LIMIT or OFFSET whose select list is columns
// answers the statement itself: all the pipeline would do after the walk is
// move each row's columns into place, so each output row is made at the
// output's width straight from the walk's reused row.
template <class Walk>
std::expected<std::optional<QueryResult>, SqlError> select_covering(const IndexOrderPlan& plan,
                                                                    const TableSchema& table, const SelectStmt& select,
                                                                    const json::CancelFlag* cancel, Walk&& walk) {
  if (!plan.covering || select.limit || select.offset || table.has_virtual_columns()) return std::nullopt;
  const auto resolver = table.resolver();
  QueryResult out;
  std::vector<std::size_t> columns;
  for (const SelectColumn& item : select.columns) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    if (e == nullptr) return std::nullopt;
    const auto column = resolve_column_ref(e->expr, *resolver);
    if (!column) return std::nullopt;
    columns.push_back(*column);
    out.columns.push_back(select_item_name(*e));
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  ROZ_EX_CHECK(walk_covering(plan, table, where, 0, cancel, walk, [&](const Row& row) -> std::expected<bool, SqlError> {
    Row& kept = out.rows.emplace_back();
    kept.reserve(columns.size());
    for (const std::size_t c : columns) kept.push_back(row[c]);
    return true;
  }));
  ROZ_EX_CHECK(check_cancel(cancel));
  return std::optional<QueryResult>(std::move(out));
}

std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> stored_row(
    std::expected<std::optional<std::vector<std::uint8_t>>, io::StorageError> value) {
  if (!value) return std::unexpected(SqlError::storage(std::move(value.error())));
  return std::move(*value);
}

// The columns the statement reads: all of them when its list holds a `*`,
// which spares the walk over its expressions.
std::vector<std::size_t> read_columns(const TableSchema& table, const SelectStmt& select) {
  const bool star = std::any_of(select.columns.begin(), select.columns.end(),
                                [](const SelectColumn& item) { return !item.is<SelectColumn::ExprItem>(); });
  if (!star) return select_read_columns(table, select);
  std::vector<std::size_t> all(table.columns().size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

}  // namespace

std::optional<IndexOrderPlan> plan_index_order(const SelectStmt& select, const TableSchema& table) {
  if (!plain_shape(select) || table.primary_key().empty()) return std::nullopt;
  IndexOrderPlan plan;
  const auto columns = order_columns(select, table, plan.descending);
  if (!columns) return std::nullopt;
  const Expr* where = select.where_clause ? &*select.where_clause : nullptr;
  std::optional<WhereTerms> terms;
  if (where != nullptr) terms = collect_where_terms(table, *where);
  std::optional<AccessPath::IndexScan> chosen;
  for (const IndexDef& index : table.indexes) {
    auto scan = ordered_scan(table, index, *columns, terms ? &*terms : nullptr);
    if (!scan) continue;
    // The longest equality prefix narrows the walk most.
    if (!chosen || scan->prefix_len > chosen->prefix_len) chosen = std::move(scan);
  }
  if (!chosen) return std::nullopt;
  const AccessPath path = where != nullptr ? plan_table_access(table, where, true) : AccessPath{AccessPath::FullScan{}};
  if (where != nullptr && where_prefers_its_path(path, *chosen)) return std::nullopt;
  // Ordered by the primary key past the index's keys, the walk has no bound
  // on that key: a range of it is read more narrowly in key order itself.
  if (chosen->prefix_len + columns->size() > chosen->key_columns.size() && terms) {
    const auto& key = table.key_positions();
    const bool key_range = std::any_of(terms->range_terms.begin(), terms->range_terms.end(), [&](const KeyTerm& t) {
      return std::find(key.begin(), key.end(), t.column) != key.end();
    });
    if (key_range) return std::nullopt;
  }
  if (!table.has_virtual_columns()) {
    plan.covering = covering_index_map(table, AccessPath{*chosen}, read_columns(table, select));
  } else if (auto needed = row_decode_plan_for_select(table, select, nullptr)) {
    // A VIRTUAL column reads the columns its expression names.
    plan.covering = covering_index_map(table, AccessPath{*chosen}, needed->needed);
  }
  const auto* own_index = path.get_if<AccessPath::IndexScan>();
  const bool same_index = own_index != nullptr && own_index->index_name == chosen->index_name;
  // Without a LIMIT to stop at, the walk pays off where it reads no more
  // than the WHERE's own path would: entries alone, or this index's range.
  if (!select.limit && (plan.covering ? own_index != nullptr && !same_index : !same_index)) return std::nullopt;
  const auto rows = index_order_rows(select);
  if (!rows) return std::nullopt;
  plan.k = rows->k;
  plan.skip = rows->skip;
  plan.scan = std::move(*chosen);
  return plan;
}

std::optional<IndexOrderRows> index_order_rows(const SelectStmt& select) {
  std::int64_t offset = 0;
  if (select.offset) {
    auto value = eval_limit_value(*select.offset, nullptr);
    if (!value) return std::nullopt;
    offset = std::max<std::int64_t>(*value, 0);
  }
  const auto skip = static_cast<std::uint64_t>(offset);
  if (!select.limit) return IndexOrderRows{IndexOrderPlan::kEveryRow, skip};
  auto limit = eval_limit_value(*select.limit, nullptr);
  if (!limit) return std::nullopt;
  return IndexOrderRows{*limit <= 0 ? 0 : static_cast<std::uint64_t>(*limit) + skip, skip};
}

namespace {

// The least key above every key that starts with `key`; none when there is
// no such key (every byte 0xFF).
std::optional<std::vector<std::uint8_t>> successor(std::vector<std::uint8_t> key) {
  while (!key.empty()) {
    if (key.back() != 0xFF) {
      ++key.back();
      return key;
    }
    key.pop_back();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> backward_walk_start(std::span<const std::uint8_t> prefix,
                                                             std::span<const RangeBound> bounds) {
  std::optional<std::vector<std::uint8_t>> start =
      prefix.empty() ? std::nullopt : successor(std::vector<std::uint8_t>(prefix.begin(), prefix.end()));
  for (const RangeBound& bound : bounds) {
    if (bound.op != BinOp::Lt && bound.op != BinOp::LtEq) continue;
    std::vector<std::uint8_t> key(prefix.begin(), prefix.end());
    encode_key_value(bound.value, key);
    std::optional<std::vector<std::uint8_t>> candidate =
        bound.op == BinOp::Lt ? std::optional<std::vector<std::uint8_t>>(std::move(key)) : successor(std::move(key));
    if (candidate && (!start || *candidate < *start)) start = std::move(candidate);
  }
  return start;
}

bool index_order_is_value_free(const IndexOrderPlan& plan, const SelectStmt& select, const TableSchema& table) {
  if (plan.scan.prefix_len != 0 || !plan.scan.prefix_key.empty() || !plan.scan.bounds.empty()) return false;
  if (!select.where_clause) return true;
  const auto resolver = table.resolver();
  std::vector<bool> indexed(table.columns().size(), false);
  bool resolved = true;
  auto mark = [&](const Expr& expr) {
    for_each_column_reference(expr, [&](const Expr& e) {
      const auto position = resolve_column_ref(e, *resolver);
      if (position && *position < indexed.size()) {
        indexed[*position] = true;
      } else {
        resolved = false;
      }
    });
  };
  for (const IndexDef& index : table.indexes) {
    for (const IndexKey& key : index.keys) {
      if (const auto* column = std::get_if<IndexKeyColumn>(&key)) {
        if (column->position < indexed.size()) indexed[column->position] = true;
      } else if (const auto& expr = std::get<IndexKeyExpression>(key).expr) {
        mark(*expr);
      }
    }
    if (index.predicate_expr) mark(*index.predicate_expr);
    for (std::uint16_t column : index.ann_filter_cols) {
      if (column < indexed.size()) indexed[column] = true;
    }
  }
  const auto& key = table.primary_key();
  for (const Expr* conjunct : split_conjuncts(*select.where_clause)) {
    bool reads_key = false;
    bool reads_indexed = false;
    for_each_column_reference(*conjunct, [&](const Expr& e) {
      const auto position = resolve_column_ref(e, *resolver);
      if (!position || *position >= indexed.size()) {
        resolved = false;
        return;
      }
      reads_indexed = reads_indexed || indexed[*position];
      reads_key = reads_key || std::find(key.begin(), key.end(), *position) != key.end();
    });
    if (!resolved || reads_indexed) return false;
    if (!reads_key) continue;
    const auto* b = conjunct->get_if<Expr::BinaryOp>();
    const bool range = b != nullptr && (b->op == BinOp::Lt || b->op == BinOp::LtEq || b->op == BinOp::Gt ||
                                        b->op == BinOp::GtEq);
    const auto* between = conjunct->get_if<Expr::Between>();
    if (!range && (between == nullptr || between->negated)) return false;
  }
  return resolved;
}

namespace {

// The walk of a read snapshot over the plan's entries, in its order.
auto snapshot_walk(const IndexOrderPlan& plan, txn::ReadTxn& txn) {
  return [&plan, &txn](auto&& step) -> std::expected<void, SqlError> {
    if (plan.descending) {
      const auto start = backward_start(plan.scan);
      return leaf_walk_backward(txn, plan.scan.btree_name, start ? std::optional<Bytes>(Bytes(*start)) : std::nullopt,
                                step);
    }
    const std::vector<std::uint8_t> seek = index_seek_key(plan.scan);
    return leaf_walk(txn, plan.scan.btree_name, LeafWalkOptions{seek, std::nullopt, CancelPoll::PerLeaf}, step);
  };
}

// The walk of the write transaction over the plan's entries, in its order:
// from the start, or strictly after `resume` in walk order.
auto write_walk(const IndexOrderPlan& plan, txn::WriteTxn& txn) {
  return [&plan, &txn](const std::optional<std::vector<std::uint8_t>>& resume,
                       auto&& step) -> std::expected<void, SqlError> {
    if (plan.descending) {
      const auto start = resume ? resume : backward_start(plan.scan);
      return visit_table_rows_backward(txn, plan.scan.btree_name,
                                       start ? std::optional<Bytes>(Bytes(*start)) : std::nullopt, step);
    }
    const std::vector<std::uint8_t> seek = resume ? *resume : index_seek_key(plan.scan);
    return visit_table_rows(txn, plan.scan.btree_name, seek, [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
      if (resume && std::ranges::equal(key, *resume)) return true;
      return step(key, value);
    });
  };
}

// The same walk from the start, for a covering plan.
auto write_covering_walk(const IndexOrderPlan& plan, txn::WriteTxn& txn) {
  return [walk = write_walk(plan, txn)](auto&& step) { return walk(std::nullopt, step); };
}

}  // namespace

std::expected<ScanOutput, SqlError> scan_index_order(const IndexOrderPlan& plan, const TableSchema& table,
                                                     const Expr* where, txn::ReadTxn& txn) {
  auto walk = snapshot_walk(plan, txn);
  if (plan.covering) return collect_covering(plan, table, where, cancel_flag_of(txn.cancel_token()), walk);
  return collect_fetching(plan, table, where, txn, walk);
}

std::expected<ScanOutput, SqlError> scan_index_order(const IndexOrderPlan& plan, const TableSchema& table,
                                                     const Expr* where, txn::WriteTxn& txn) {
  auto fetch = [&](Bytes pk) { return stored_row(txn.get(txn::name_bytes(table.name), pk)); };
  if (plan.covering) {
    return collect_covering(plan, table, where, cancel_flag_of(txn.cancel_token()), write_covering_walk(plan, txn));
  }
  return collect(plan, table, where, cancel_flag_of(txn.cancel_token()), write_walk(plan, txn), fetch);
}

std::expected<std::optional<QueryResult>, SqlError> select_index_order_covering(const IndexOrderPlan& plan,
                                                                                const TableSchema& table,
                                                                                const SelectStmt& select,
                                                                                txn::ReadTxn& txn) {
  return select_covering(plan, table, select, cancel_flag_of(txn.cancel_token()), snapshot_walk(plan, txn));
}

std::expected<std::optional<QueryResult>, SqlError> select_index_order_covering(const IndexOrderPlan& plan,
                                                                                const TableSchema& table,
                                                                                const SelectStmt& select,
                                                                                txn::WriteTxn& txn) {
  return select_covering(plan, table, select, cancel_flag_of(txn.cancel_token()), write_covering_walk(plan, txn));
}

}  // namespace roz::sql
