#include "sql/executor/ann/ann_topk.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "sql/encoding/column_access.h"
#include "sql/encoding/key_encoding.h"
#include "sql/eval/evaluator.h"
#include "sql/executor/ann/ann_cache.h"
#include "sql/executor/exec_support.h"
#include "sql/executor/order/offset_limit.h"
#include "sql/executor/order/permutation_sort.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/scan/scan_filter.h"
#include "sql/executor/scan/table_walk.h"
#include "sql/planner/projection.h"
#include "vector/filter.h"

namespace roz::sql {
namespace {

// The tail a first pass scans before it rebuilds instead.
constexpr std::uint64_t kTailLimit = 2048;

struct AnnCandidate {
  double distance = 0;
  std::int64_t row_id = 0;
  Row row;
};

bool candidate_before(const AnnCandidate& a, const AnnCandidate& b) {
  const auto order = std::strong_order(a.distance, b.distance);
  return order != 0 ? order < 0 : a.row_id < b.row_id;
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

// The index's candidates: searched for `want` hits, doubled while the
// residual predicate or vanished rows leave too few and the index has more.
std::expected<std::vector<AnnCandidate>, SqlError> search_candidates(const AnnQuery& q, const AnnSearchIndex& index,
                                                                     std::span<const vector::FilterConstraint> filter) {
  const std::uint64_t points = std::max<std::uint64_t>(1, index.index.point_count());
  const std::uint64_t beam = tavex::AnnBuildParams::fixed(index.index.metric()).beam_width;
  const auto name = txn::name_bytes(q.table.name);
  std::uint64_t bound = q.want;
  std::vector<AnnCandidate> found;
  while (true) {
    ROZ_EX_CHECK(check_cancel(q.cancel));
    const std::uint64_t k = std::min(points, bound);
    const std::uint64_t ef = std::max(k > std::numeric_limits<std::uint64_t>::max() / 4 ? k : 4 * k, beam);
    auto hits = index.index.search(q.plan.query, k, ef, filter);
    if (!hits) return std::unexpected(SqlError::invalid_value("ANN search failed: " + hits.error().to_string()));
    ROZ_EX_CHECK(check_cancel(q.cancel));
    found.clear();
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < hits->size() && found.size() < q.want; ++i) {
      ROZ_EX_CHECK(check_cancel_at(q.cancel, i));
      const auto id = static_cast<std::int64_t>((*hits)[i].row_id);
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
    if (bound >= points || found.size() >= q.want || hits->size() < k) return found;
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

struct TailScan {
  std::vector<AnnCandidate> candidates;
  bool too_large = false;
};

// Rows with keys above the index's largest row id, tested as the index
// search would have: the pushed key sets, the residual, a non-NULL vector.
std::expected<TailScan, SqlError> scan_tail(const AnnQuery& q, const AnnSearchIndex& index, bool limited) {
  TailScan tail;
  if (index.max_key < 0 || index.max_key == std::numeric_limits<std::int64_t>::max()) return tail;
  std::vector<std::uint8_t> start;
  encode_key_integer(kTagInteger, index.max_key + 1, start);
  const auto& columns = q.table.columns();
  const std::uint64_t cap = std::min<std::uint64_t>(kTailLimit, index.index.point_count() / 4);
  std::uint64_t count = 0, components = 0;
  std::vector<std::uint8_t> encoded;
  const auto visit = [&](Bytes key, Bytes value) -> std::expected<bool, SqlError> {
    ++count;
    if (limited && count > cap) {
      tail.too_large = true;
      return false;
    }
    ROZ_EX_TRY(row, q.decode_row(key, value));
    for (const FilterKeySet& set : q.plan.filter_key_sets) {
      const std::uint16_t column = q.plan.filter_columns[set.filter_index];
      const Value& v = row[column];
      if (v.is_null() || set.keys.empty()) return true;
      encoded.clear();
      encode_key_value_normalized(v, static_cast<std::uint8_t>(columns[column].collation), encoded);
      if (!set.keys.contains(std::string(encoded.begin(), encoded.end()))) return true;
    }
    ROZ_EX_TRY(passes, q.residual_passes(row));
    if (!passes) return true;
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
    const auto distance = tail_distance(q.plan.metric, q.plan.query, components_of);
    if (!distance) return true;
    ROZ_EX_TRY(id, decode_integer_key(key));
    tail.candidates.push_back({*distance, id, std::move(row)});
    return true;
  };
  ROZ_EX_CHECK(visit_table_rows(q.txn, q.table.name, start, visit));
  return tail;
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
  std::vector<AnnCandidate> candidates;
  for (int pass = 0; pass < 2; ++pass) {
    ROZ_EX_TRY(entry, obtain_ann_entry(txn, registry, table, target));
    if (!entry) return project_rows({}, table.columns(), select.columns, cancel, nullptr);
    const AnnSearchIndex& index = ann_search_index(*entry);
    ROZ_EX_CHECK(check_cancel(cancel));
    ROZ_EX_TRY(decode_plan, select_decode_plan(table, select, cancel));
    const auto resolver = table.resolver();
    const AnnQuery q{plan, txn, table, cancel, decode_plan ? &*decode_plan : nullptr, *resolver, want};
    candidates.clear();
    if (auto filter = search_filter(plan, index)) {
      ROZ_EX_TRY(found, search_candidates(q, index, *filter));
      candidates = std::move(found);
    }
    ROZ_EX_TRY(tail, scan_tail(q, index, pass == 0));
    if (tail.too_large) {
      remove_ann_entry(registry, key);
      continue;
    }
    for (AnnCandidate& c : tail.candidates) candidates.push_back(std::move(c));
    break;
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
