#include "sql/executor/ann/ann_topk.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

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

bool ranks_before(double distance, std::int64_t row_id, double other_distance, std::int64_t other_row_id) {
  const auto order = std::strong_order(distance, other_distance);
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
};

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

// The index's candidates: searched for `want` hits, doubled while the
// residual predicate or vanished rows leave too few and the index has more;
// none when the index lost rows the snapshot still sees.
std::expected<std::optional<std::vector<AnnCandidate>>, SqlError> search_candidates(
    const AnnQuery& q, const AnnSearchIndex& index, std::span<const vector::FilterConstraint> filter) {
  const std::uint64_t points = std::max<std::uint64_t>(1, index.index.point_count());
  const std::uint64_t beam = tavex::AnnBuildParams::fixed(index.index.metric()).beam_width;
  const auto name = txn::name_bytes(q.table.name);
  std::uint64_t bound = q.want;
  std::vector<AnnCandidate> found;
  while (true) {
    ROZ_EX_CHECK(check_cancel(q.cancel));
    const std::uint64_t k = std::min(points, bound);
    const std::uint64_t ef = std::max(k > std::numeric_limits<std::uint64_t>::max() / 4 ? k : 4 * k, beam);
    ROZ_EX_TRY(searched, search_index(q, index, k, ef, filter));
    if (!searched) return std::optional<std::vector<AnnCandidate>>();
    const std::vector<tavex::AnnHit>* hits = &*searched;
    ROZ_EX_CHECK(check_cancel(q.cancel));
    found.clear();
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < hits->size() && found.size() < q.want; ++i) {
      ROZ_EX_CHECK(check_cancel_at(q.cancel, i));
      const auto id = static_cast<std::int64_t>((*hits)[i].row_id);
      if (q.keys_only) {
        found.push_back({static_cast<double>((*hits)[i].distance), id, q.key_row(id)});
        continue;
      }
      key.clear();
      key.reserve(10);
      encode_key_integer(kTagInteger, id, key);
      auto value = q.txn.get(name, key);
      if (!value) return std::unexpected(SqlError::storage(std::move(value.error())));
      if (!*value) continue;
      ROZ_EX_TRY(row, q.decode_row(key, **value));
      ROZ_EX_TRY(passes, q.residual_passes(row));
      if (passes) found.push_back({static_cast<double>((*hits)[i].distance), id, std::move(row)});
    }
    if (bound >= points || found.size() >= q.want || hits->size() < k) {
      return std::optional<std::vector<AnnCandidate>>(std::move(found));
    }
    bound = 2 * k;
  }
}

// The distance of a tail row, computed as the index would in double
// precision over the components both vectors have; none for a cosine
// against a vector without direction.
std::optional<double> tail_distance(std::uint8_t metric, std::span<const float> query, std::span<const float> v) {
  const std::size_t n = std::min(query.size(), v.size());
  double sum = 0, qq = 0, vv = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = query[i], b = v[i];
    if (metric == 0) {
      sum += (a - b) * (a - b);
    } else {
      sum += a * b;
      qq += a * a;
      vv += b * b;
    }
  }
  if (metric == 0) return std::sqrt(sum);
  if (metric == 1) return n == 0 ? -0.0 : -sum;
  const double norms = std::sqrt(qq) * std::sqrt(vv);
  if (n == 0 || norms == 0) return std::nullopt;
  return 1.0 - sum / norms;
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

// How a scanned row is ranked: as the tail beyond an index always was, or
// as a scanning index would rank it (the exact scan without an index).
enum class Scoring : std::uint8_t { Tail, Index };

struct RowScan {
  std::vector<AnnCandidate> candidates;  // the best `want`, unordered
  std::uint64_t visited = 0;
};

// The rows from `start` (empty: the first) to the table's end, tested as
// the index search would have: the pushed key sets, a non-NULL vector, the
// residual (only for rows that would be kept).
std::expected<RowScan, SqlError> scan_rows(const AnnQuery& q, Bytes start, Scoring scoring) {
  RowScan scan;
  BestCandidates best(q.want);
  const auto& columns = q.table.columns();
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
    for (const FilterKeySet& set : q.plan.filter_key_sets) {
      const std::uint16_t column = q.plan.filter_columns[set.filter_index];
      const Value& v = row[column];
      if (v.is_null() || set.keys.empty()) return true;
      encoded.clear();
      encode_key_value_normalized(v, static_cast<std::uint8_t>(columns[column].collation), encoded);
      if (!set.keys.contains(std::string(encoded.begin(), encoded.end()))) return true;
    }
    const Value& vector = row[q.plan.column];
    if (vector.is_null()) return true;
    if (vector.kind() != ValueKind::Vector) {
      return std::unexpected(SqlError::invalid_value("ANN column produced non-vector value"));
    }
    const auto components_of = vector.as_vector();
    if (q.cancel != nullptr && !components_of.empty()) {
      const std::uint64_t first = components;
      components += components_of.size();
      if ((first & 0xFF) == 0 || (first >> 8) != ((components - 1) >> 8)) ROZ_EX_CHECK(check_cancel(q.cancel));
    }
    std::optional<double> distance;
    if (scoring == Scoring::Tail) {
      distance = tail_distance(q.plan.metric, q.plan.query, components_of);
    } else {
      distance = exact(components_of);
    }
    if (!distance) return true;
    ROZ_EX_TRY(id, decode_integer_key(key));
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
    ROZ_EX_TRY(scan, scan_rows(q, {}, Scoring::Index));
    candidates = std::move(scan.candidates);
    scanned = true;
  }
  if (!scanned) {
    const AnnSearchIndex& index = ann_search_index(*entry);
    // Rows added since the build; past the limit the index is rebuilt
    // behind the query, which scans them all meanwhile.
    if (index.max_key >= 0 && index.max_key != std::numeric_limits<std::int64_t>::max()) {
      std::vector<std::uint8_t> start;
      encode_key_integer(kTagInteger, index.max_key + 1, start);
      ROZ_EX_TRY(tail, scan_rows(q, start, Scoring::Tail));
      if (tail.visited > std::min<std::uint64_t>(kTailLimit, index.index.point_count() / 4)) {
        request_ann_build(txn, registry, {key, table, target, entry->build_generation});
      }
      for (AnnCandidate& c : tail.candidates) candidates.push_back(std::move(c));
    }
  }
  ROZ_EX_TRY(rows, sorted_rows(std::move(candidates), cancel));
  if (plan.offset >= rows.size()) {
    rows.clear();
  } else {
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(plan.offset));
  }
  truncate_rows(rows, plan.limit);
  return project_rows(std::move(rows), table.columns(), select.columns, cancel, nullptr);
}

}  // namespace roz::sql
