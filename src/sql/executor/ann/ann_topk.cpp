#include "sql/executor/ann/ann_topk.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/ann/ann_build_worker.h"
#include "sql/executor/ann/ann_cache.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/planner/projection.h"
#include "sql/types/ascii_text.h"
#include "vector/filter.h"

namespace roz::sql {
namespace {

// The tail beyond which a cached index is rebuilt (also a quarter of it).
constexpr std::uint64_t kTailLimit = 2048;

struct AnnCandidate {
  double distance = 0;
  std::int64_t row_id = 0;
  Row row;
};

// By distance, -0 as +0 (as the exact plans rank), then by key.
bool ranks_before(double distance, std::int64_t row_id, double other_distance, std::int64_t other_row_id) {
  const auto order = std::strong_order(distance + 0.0, other_distance + 0.0);
  return order != 0 ? order < 0 : row_id < other_row_id;
}

bool candidate_before(const AnnCandidate& a, const AnnCandidate& b) {
  return ranks_before(a.distance, a.row_id, b.distance, b.row_id);
}

// What one execution shares between its steps.
struct AnnQuery {
  const AnnTopkPlan& plan;
  txn::ReadTxn& txn;
  const TableSchema& table;
  const json::CancelFlag* cancel;
  const RowDecodePlan* decode;
  const ColumnResolver& resolver;
  std::uint64_t want;
  // The statement reads the row id alone and tests nothing on the rows, so
  // an index hit needs no row: the index holds exactly the rows of the
  // snapshots it serves up to its largest key.
  bool keys_only;

  Row key_row(std::int64_t id) const {
    Row row(table.columns().size());
    row[table.key_positions().front()] = Value::integer(id);
    return row;
  }

  std::expected<Row, SqlError> decode_row(Bytes key, Bytes value) const {
    return decode_row_with_plan_or_full(decode, table, key, value, cancel);
  }

  std::expected<bool, SqlError> residual_passes(const Row& row) const {
    if (!plan.residual) return true;
    ROZ_EX_TRY(verdict, evaluate(*plan.residual, row_context(resolver, row, cancel)));
    return condition_is_true(verdict);
  }

  // Whether a stored vector has no distance to rank by: under cosine, one
  // of zeros (the query has a direction, or the plan would not be used).
  bool without_distance(std::span<const float> v) const {
    return plan.metric == 2 && std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
  }

  // Whether the row's values pass the pushed key sets, as the search's
  // attribute filter passes an indexed row.
  bool in_key_sets(const Row& row, std::vector<std::uint8_t>& encoded) const {
    for (const FilterKeySet& set : plan.filter_key_sets) {
      const std::uint16_t column = plan.filter_columns[set.filter_index];
      const Value& v = row[column];
      if (v.is_null() || set.keys.empty()) return false;
      encoded.clear();
      encode_key_value_normalized(v, static_cast<std::uint8_t>(table.columns()[column].collation), encoded);
      if (!set.keys.contains(std::string(encoded.begin(), encoded.end()))) return false;
    }
    return true;
  }
};

using KeyList = std::shared_ptr<const std::vector<std::int64_t>>;

// Whether the rows above the index's largest key are scanned by every
// query (the index's tail); otherwise there are none while it serves.
bool has_tail(const AnnSearchIndex& index) {
  return index.max_key >= 0 && index.max_key != std::numeric_limits<std::int64_t>::max();
}

bool may_search(const AnnQuery& q, const AnnSearchIndex& index) {
  std::shared_lock edits(index.edits);
  return index.edited_at <= q.txn.generation();
}

// The keys of the rows the index ranks no distance for, read from the
// table in the query's snapshot (its tail left out).
std::expected<KeyList, SqlError> read_unranked_keys(const AnnQuery& q, const AnnSearchIndex& index) {
  auto keys = std::make_shared<std::vector<std::int64_t>>();
  ROZ_EX_TRY(vector_plan, RowDecodePlan::create(q.table, std::vector<std::size_t>{q.plan.column}));
  Row row;
  const auto visit = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ROZ_EX_TRY(id, decode_integer_key(key));
    if (id > index.max_key && has_tail(index)) return false;
    ROZ_EX_CHECK(vector_plan.decode_row(key, value, row, q.cancel));
    const Value& v = row[q.plan.column];
    if (v.is_null() || (v.kind() == ValueKind::Vector && q.without_distance(v.as_vector()))) keys->push_back(id);
    return true;
  };
  ROZ_EX_CHECK(visit_table_rows(q.txn, q.table.name, {}, visit));
  return KeyList(std::move(keys));
}

// The index's unranked keys, read once when its build did not record them;
// null when this snapshot may no longer search the index (a commit deleted
// rows it still sees, and the list may have been read without them).
std::expected<KeyList, SqlError> unranked_keys(const AnnQuery& q, const AnnSearchIndex& index) {
  KeyList keys;
  {
    std::lock_guard lock(index.unranked_mutex);
    keys = index.unranked_keys;
  }
  if (!keys) {
    ROZ_EX_TRY(read, read_unranked_keys(q, index));
    std::lock_guard lock(index.unranked_mutex);
    if (!index.unranked_keys) index.unranked_keys = read;
    keys = index.unranked_keys;
  }
  if (!may_search(q, index)) return KeyList();
  return keys;
}

// The attribute filter of the pushed key sets; none when some set allows
// no code the index knows, so no indexed row can match.
std::optional<std::vector<vector::FilterConstraint>> search_filter(const AnnTopkPlan& plan,
                                                                   const AnnSearchIndex& index) {
  std::vector<vector::FilterConstraint> constraints;
  for (const FilterKeySet& set : plan.filter_key_sets) {
    vector::FilterConstraint constraint{set.filter_index, {}};
    const AttributeDictionary& dictionary = index.dictionaries[set.filter_index];
    for (const std::string& key : set.keys) {
      if (auto it = dictionary.find(key); it != dictionary.end()) constraint.codes.push_back(it->second);
    }
    if (constraint.codes.empty()) return std::nullopt;
    std::sort(constraint.codes.begin(), constraint.codes.end());
    constraint.codes.erase(std::unique(constraint.codes.begin(), constraint.codes.end()), constraint.codes.end());
    constraints.push_back(std::move(constraint));
  }
  const vector::AnnFilter normal(std::move(constraints));
  return std::vector<vector::FilterConstraint>(normal.constraints().begin(), normal.constraints().end());
}

// The index's hits for `k`, searched under its edit lock; none when a
// commit after the snapshot took rows out of it that the snapshot sees.
std::expected<std::optional<std::vector<tavex::AnnHit>>, SqlError> search_index(const AnnQuery& q,
                                                                              const AnnSearchIndex& index,
                                                                              std::uint64_t k, std::uint64_t ef,
                                                                              std::span<const vector::FilterConstraint> filter) {
  std::shared_lock edits(index.edits);
  if (index.edited_at > q.txn.generation()) return std::optional<std::vector<tavex::AnnHit>>();
  auto hits = index.index.search(q.plan.query, k, ef, filter);
  if (!hits) return std::unexpected(SqlError::invalid_value("ANN search failed: " + hits.error().to_string()));
  return std::optional<std::vector<tavex::AnnHit>>(std::move(*hits));
}

// The index's candidates: the `want` best, with every other one at the
// distance of the last of them (the key decides among equal distances,
// which the index orders otherwise), so one hit more is asked for; the
// search is doubled while the residual predicate or vanished rows leave
// too few, or ties reach past the hits, and the index has more. None when
// the index lost rows the snapshot still sees.
std::expected<std::optional<std::vector<AnnCandidate>>, SqlError> search_candidates(
    const AnnQuery& q, const AnnSearchIndex& index, std::span<const vector::FilterConstraint> filter) {
  const std::uint64_t points = std::max<std::uint64_t>(1, index.index.point_count());
  const std::uint64_t beam = tavex::AnnBuildParams::fixed(index.index.metric()).beam_width;
  const auto name = txn::name_bytes(q.table.name);
  std::uint64_t bound = q.want == std::numeric_limits<std::uint64_t>::max() ? q.want : q.want + 1;
  std::vector<AnnCandidate> found;
  KeyList unranked;
  while (true) {
    ROZ_EX_CHECK(check_cancel(q.cancel));
    const std::uint64_t k = std::min(points, bound);
    const std::uint64_t ef = std::max(k > std::numeric_limits<std::uint64_t>::max() / 4 ? k : 4 * k, beam);
    ROZ_EX_TRY(searched, search_index(q, index, k, ef, filter));
    if (!searched) return std::optional<std::vector<AnnCandidate>>();
    const std::vector<tavex::AnnHit>* hits = &*searched;
    ROZ_EX_CHECK(check_cancel(q.cancel));
    found.clear();
    std::optional<double> last;  // the distance of the want-th candidate
    bool past_last = false;
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < hits->size(); ++i) {
      ROZ_EX_CHECK(check_cancel_at(q.cancel, i));
      const auto id = static_cast<std::int64_t>((*hits)[i].row_id);
      const double distance = static_cast<double>((*hits)[i].distance) + 0.0;
      if (last && distance > *last) {
        past_last = true;
        break;
      }
      // A vector of zeros sits at cosine distance 1 in the index, and has
      // none: it ranks with the rows without a distance.
      if (q.plan.metric == 2 && (*hits)[i].distance == 1.0f) {
        if (!unranked) {
          ROZ_EX_TRY(keys, unranked_keys(q, index));
          if (!keys) return std::optional<std::vector<AnnCandidate>>();
          unranked = std::move(keys);
        }
        if (std::binary_search(unranked->begin(), unranked->end(), id)) continue;
      }
      if (q.keys_only) {
        found.push_back({distance, id, q.key_row(id)});
      } else {
        key.clear();
        key.reserve(10);
        encode_key_integer(kTagInteger, id, key);
        auto value = q.txn.get(name, key);
        if (!value) return std::unexpected(SqlError::storage(std::move(value.error())));
        if (!*value) continue;
        ROZ_EX_TRY(row, q.decode_row(key, **value));
        ROZ_EX_TRY(passes, q.residual_passes(row));
        if (!passes) continue;
        found.push_back({distance, id, std::move(row)});
      }
      if (!last && found.size() >= q.want) last = distance;
    }
    if (bound >= points || past_last || hits->size() < k) {
      return std::optional<std::vector<AnnCandidate>>(std::move(found));
    }
    bound = k > std::numeric_limits<std::uint64_t>::max() / 2 ? k : 2 * k;
  }
}

// The `want` best candidates met so far, in a heap whose front is the
// worst of them.
class BestCandidates {
 public:
  explicit BestCandidates(std::uint64_t want) : want_(want) {}

  // Whether a candidate of this distance and row id would be kept.
  bool admits(double distance, std::int64_t row_id) const {
    return heap_.size() < want_ || ranks_before(distance, row_id, heap_.front().distance, heap_.front().row_id);
  }
  void add(AnnCandidate candidate) {
    if (heap_.size() >= want_) {
      std::pop_heap(heap_.begin(), heap_.end(), candidate_before);
      heap_.pop_back();
    }
    heap_.push_back(std::move(candidate));
    std::push_heap(heap_.begin(), heap_.end(), candidate_before);
  }
  std::vector<AnnCandidate> take() && { return std::move(heap_); }

 private:
  std::uint64_t want_;
  std::vector<AnnCandidate> heap_;
};

struct RowScan {
  std::vector<AnnCandidate> candidates;  // the best `want`, unordered
  std::vector<Row> unranked;             // the first `want` without a distance, in key order
  std::uint64_t visited = 0;
};

// The rows from `start` (empty: the first) to the table's end, tested as
// the index search would have: the pushed key sets, then the residual (only
// for rows that would be kept). They are ranked as a scanning index ranks
// them, so the rows beyond an index rank with its hits by one arithmetic.
// A row without a distance (a NULL vector, a cosine vector of zeros) is
// kept apart.
std::expected<RowScan, SqlError> scan_rows(const AnnQuery& q, Bytes start) {
  RowScan scan;
  BestCandidates best(q.want);
  tavex::AnnIndex::ExactScorer exact(ann_index_metric(q.plan.metric), q.plan.query);
  std::uint64_t components = 0;
  std::vector<std::uint8_t> encoded;
  // Most rows are passed over on their vector and filter values, so only
  // those are decoded first; a row that would be kept is decoded whole.
  std::vector<std::size_t> ranking_columns{q.plan.column};
  for (const FilterKeySet& set : q.plan.filter_key_sets) ranking_columns.push_back(q.plan.filter_columns[set.filter_index]);
  std::sort(ranking_columns.begin(), ranking_columns.end());
  ranking_columns.erase(std::unique(ranking_columns.begin(), ranking_columns.end()), ranking_columns.end());
  ROZ_EX_TRY(ranking_plan, RowDecodePlan::create(q.table, ranking_columns));
  Row row;
  const auto visit = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ++scan.visited;
    ROZ_EX_CHECK(ranking_plan.decode_row(key, value, row, q.cancel));
    if (!q.in_key_sets(row, encoded)) return true;
    const Value& vector = row[q.plan.column];
    std::optional<double> distance;
    if (!vector.is_null()) {
      if (vector.kind() != ValueKind::Vector) {
        return std::unexpected(SqlError::invalid_value("ANN column produced non-vector value"));
      }
      const auto components_of = vector.as_vector();
      if (q.cancel != nullptr && !components_of.empty()) {
        const std::uint64_t first = components;
        components += components_of.size();
        if ((first & 0xFF) == 0 || (first >> 8) != ((components - 1) >> 8)) ROZ_EX_CHECK(check_cancel(q.cancel));
      }
      if (!q.without_distance(components_of)) distance = exact(components_of);
    }
    ROZ_EX_TRY(id, decode_integer_key(key));
    if (!distance) {
      if (scan.unranked.size() >= q.want) return true;
      if (q.keys_only) {
        scan.unranked.push_back(q.key_row(id));
        return true;
      }
      ROZ_EX_TRY(whole, q.decode_row(key, value));
      ROZ_EX_TRY(passes, q.residual_passes(whole));
      if (passes) scan.unranked.push_back(std::move(whole));
      return true;
    }
    if (!best.admits(*distance, id)) return true;
    if (q.keys_only) {
      best.add({*distance, id, q.key_row(id)});
      return true;
    }
    ROZ_EX_TRY(whole, q.decode_row(key, value));
    ROZ_EX_TRY(passes, q.residual_passes(whole));
    if (passes) best.add({*distance, id, std::move(whole)});
    return true;
  };
  ROZ_EX_CHECK(visit_table_rows(q.txn, q.table.name, start, visit));
  scan.candidates = std::move(best).take();
  return scan;
}

// The first `needed` rows of the index's unranked keys (its tail left to
// the tail's scan) that pass the search's tests, in key order; none when
// the list cannot serve the snapshot.
std::expected<std::optional<std::vector<Row>>, SqlError> listed_unranked_rows(const AnnQuery& q,
                                                                             const AnnSearchIndex& index,
                                                                             std::uint64_t needed) {
  ROZ_EX_TRY(keys, unranked_keys(q, index));
  if (!keys) return std::optional<std::vector<Row>>();
  const auto name = txn::name_bytes(q.table.name);
  std::vector<Row> rows;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> encoded;
  for (std::size_t i = 0; i < keys->size() && rows.size() < needed; ++i) {
    ROZ_EX_CHECK(check_cancel_at(q.cancel, i));
    const std::int64_t id = (*keys)[i];
    // The tail's rows come from its own scan.
    if (id > index.max_key && has_tail(index)) break;
    key.clear();
    encode_key_integer(kTagInteger, id, key);
    auto value = q.txn.get(name, key);
    if (!value) return std::unexpected(SqlError::storage(std::move(value.error())));
    if (!*value) continue;
    ROZ_EX_TRY(row, q.decode_row(key, **value));
    if (!q.in_key_sets(row, encoded)) continue;
    ROZ_EX_TRY(passes, q.residual_passes(row));
    if (!passes) continue;
    rows.push_back(q.keys_only ? q.key_row(id) : std::move(row));
  }
  return std::optional<std::vector<Row>>(std::move(rows));
}

// Whether the statement reads nothing of a row but its INTEGER key: no
// residual predicate, and a select list of that column alone.
bool reads_key_alone(const AnnTopkPlan& plan, const TableSchema& table, const SelectStmt& select) {
  if (plan.residual || select.columns.empty()) return false;
  const std::string key = ascii_lower(table.columns()[table.key_positions().front()].name);
  return std::all_of(select.columns.begin(), select.columns.end(), [&](const SelectColumn& item) {
    const auto* e = item.get_if<SelectColumn::ExprItem>();
    const auto* column = e != nullptr ? e->expr.get_if<Expr::Column>() : nullptr;
    return column != nullptr && ascii_lower(column->name) == key;
  });
}

std::expected<std::vector<Row>, SqlError> sorted_rows(std::vector<AnnCandidate> candidates,
                                                      const json::CancelFlag* cancel) {
  std::vector<Row> rows;
  rows.reserve(candidates.size());
  if (cancel == nullptr) {
    std::sort(candidates.begin(), candidates.end(), candidate_before);
    for (AnnCandidate& c : candidates) rows.push_back(std::move(c.row));
    return rows;
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  const auto less = [&](std::uint64_t a, std::uint64_t b) { return candidate_before(candidates[a], candidates[b]); };
  ROZ_EX_TRY(order, cancellable_permutation_sort(candidates.size(), less, cancel));
  for (std::size_t i = 0; i < order.size(); ++i) {
    ROZ_EX_CHECK(check_cancel_at(cancel, i));
    rows.push_back(std::move(candidates[order[i]].row));
  }
  return rows;
}

}  // namespace

std::expected<QueryResult, SqlError> execute_ann_topk(const AnnTopkPlan& plan, txn::ReadTxn& txn,
                                                      core::SharedStateRegistry* registry, const TableSchema& table,
                                                      const SelectStmt& select) {
  const json::CancelFlag* cancel = cancel_flag_of(txn.cancel_token());
  std::uint64_t want = 0;
  if (__builtin_add_overflow(plan.limit, plan.offset, &want)) want = std::numeric_limits<std::uint64_t>::max();
  want = std::max<std::uint64_t>(1, want);
  const AnnTarget target{plan.filter_columns, plan.column, plan.dim, plan.metric};
  const std::string key = ann_cache_key(table.name, target);
  ROZ_EX_TRY(entry, lookup_ann_entry(txn, registry, key, ascii_lower(table.name), ann_identity(target, table)));
  ROZ_EX_CHECK(check_cancel(cancel));
  ROZ_EX_TRY(decode_plan, select_decode_plan(table, select, cancel));
  const auto resolver = table.resolver();
  const AnnQuery q{plan, txn, table, cancel, decode_plan ? &*decode_plan : nullptr, *resolver, want,
                   reads_key_alone(plan, table, select)};
  std::vector<AnnCandidate> candidates;
  // The rows without a distance met by a scan, in key order: every such
  // row of the table (no index), or those beyond the index.
  std::vector<Row> unranked;
  bool scanned = false;
  if (entry) {
    const AnnSearchIndex& index = ann_search_index(*entry);
    bool removed_past_limit = false;
    {
      std::shared_lock edits(index.edits);
      removed_past_limit = index.index.removed_past_limit();
    }
    // Past the limit of removed rows the index is rebuilt behind the query,
    // which searches it as it is meanwhile.
    if (removed_past_limit) request_ann_build(txn, registry, {key, table, target, entry->build_generation});
    if (auto filter = search_filter(plan, index)) {
      ROZ_EX_TRY(found, search_candidates(q, index, *filter));
      if (found) {
        candidates = std::move(*found);
      } else {
        entry = nullptr;
      }
    }
  }
  if (!entry) {
    request_ann_build(txn, registry, {key, table, target, std::nullopt});
    ROZ_EX_TRY(scan, scan_rows(q, {}));
    candidates = std::move(scan.candidates);
    unranked = std::move(scan.unranked);
    scanned = true;
  }
  if (!scanned) {
    const AnnSearchIndex& index = ann_search_index(*entry);
    // Rows added since the build; past the limit the index is rebuilt
    // behind the query, which scans them all meanwhile.
    if (has_tail(index)) {
      std::vector<std::uint8_t> start;
      encode_key_integer(kTagInteger, index.max_key + 1, start);
      ROZ_EX_TRY(tail, scan_rows(q, start));
      if (tail.visited > std::min<std::uint64_t>(kTailLimit, index.index.point_count() / 4)) {
        request_ann_build(txn, registry, {key, table, target, entry->build_generation});
      }
      for (AnnCandidate& c : tail.candidates) candidates.push_back(std::move(c));
      unranked = std::move(tail.unranked);
    }
  }
  ROZ_EX_TRY(rows, sorted_rows(std::move(candidates), cancel));
  // Rows without a distance rank after every real neighbour, in key order:
  // the index's own before those beyond it.
  if (rows.size() < want && !scanned) {
    ROZ_EX_TRY(listed, listed_unranked_rows(q, ann_search_index(*entry), want - rows.size()));
    if (listed) {
      for (Row& row : unranked) listed->push_back(std::move(row));
      unranked = std::move(*listed);
    } else {
      ROZ_EX_TRY(scan, scan_rows(q, {}));
      unranked = std::move(scan.unranked);
    }
  }
  for (std::size_t i = 0; i < unranked.size() && rows.size() < want; ++i) rows.push_back(std::move(unranked[i]));
  if (plan.offset >= rows.size()) {
    rows.clear();
  } else {
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(plan.offset));
  }
  truncate_rows(rows, plan.limit);
  return project_rows(std::move(rows), table.columns(), select.columns, cancel, nullptr);
}

}  // namespace roz::sql
