#include "tavex-ann/graph/cross_cell_edges.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "tavex-ann/distance/order_key.h"
#include "tavex-ann/distance/sq8_distance.h"
#include "tavex-ann/text.h"
#include "vector/distance.h"

namespace roz::tavex {

using text::cat;

namespace {

struct Scored {
  std::uint32_t key;
  std::uint32_t id;
};

bool scored_less(Scored a, Scored b) { return a.key != b.key ? a.key < b.key : a.id < b.id; }
bool scored_greater(Scored a, Scored b) { return scored_less(b, a); }

// The budgets of the per-point pass.
struct Budgets {
  std::uint64_t beam;    // B: candidates kept after the exact re-ranking
  std::uint64_t quota;   // candidates taken from each target cell
  std::uint64_t search;  // result size of a beam search inside a cell
};

Budgets budgets_of(const CrossCellInputs& in, const CrossCellTargets& targets) {
  const std::uint64_t beam = std::min(in.points.point_count(), in.params.beam_width);
  const std::uint64_t k = targets.target_count;
  const std::uint64_t quota = (beam + k - 1) / k;
  return {beam, quota, std::min(beam, std::max(quota, in.params.m_local))};
}

std::uint32_t code_key(const CrossCellInputs& in, std::uint32_t x, std::uint32_t y) {
  return order_key(distance::sq8_code_distance(in.sq8.code(x), in.sq8.code(y), in.sq8.scales()));
}

// The points of cell `s` nearest to x by SQ8 code distance, ascending, into
// `found`: a beam search from the cell's medoid along its local graph when
// the cell is large, every point otherwise.
Result<void> nearest_in_cell(std::uint32_t x, std::uint64_t s, const CrossCellInputs& in, const Budgets& budgets,
                             CrossCellScratch& scratch, std::vector<Scored>& found) {
  const auto& cell = in.partition.cells[s].points;
  found.clear();
  if (2 * budgets.search < cell.size()) {
    const std::uint32_t m = in.medoids[s];
    scratch.start();
    scratch.visit(m);
    std::vector<Scored> candidates{{code_key(in, x, m), m}};  // min-heap
    found.push_back(candidates.front());                       // max-heap
    while (!candidates.empty()) {
      std::pop_heap(candidates.begin(), candidates.end(), scored_greater);
      const Scored u = candidates.back();
      candidates.pop_back();
      if (found.size() >= budgets.search && u.key > found.front().key) break;
      for (const auto v : in.snapshot.row(u.id)) {
        if (!scratch.visit(v)) continue;
        const Scored e{code_key(in, x, v), v};
        candidates.push_back(e);
        std::push_heap(candidates.begin(), candidates.end(), scored_greater);
        found.push_back(e);
        std::push_heap(found.begin(), found.end(), scored_less);
        if (found.size() > budgets.search) {
          std::pop_heap(found.begin(), found.end(), scored_less);
          found.pop_back();
        }
      }
    }
  } else {
    std::string reason;
    if (!try_reserve(found, cell.size(), reason)) {
      return overflow(cat("cannot allocate ", cell.size(), " SQ8 cross-cell scores for point ", x, ": ", reason));
    }
    for (const auto p : cell) found.push_back({code_key(in, x, p), p});
  }
  std::sort(found.begin(), found.end(), scored_less);
  return {};
}

// Greedy covering selection over the ranked candidates (exact distances).
std::vector<std::uint32_t> select_covering(std::span<const std::pair<float, std::uint32_t>> ranked,
                                           const CrossCellInputs& in,
                                           std::span<const std::vector<std::uint64_t>> subsets) {
  // Every projection (a subset and the candidate's codes on it) gets a
  // number; covered projections are marked by number.
  std::map<std::vector<std::uint32_t>, std::uint32_t> numbers;
  std::vector<std::uint32_t> projections(ranked.size() * subsets.size());
  std::vector<std::uint32_t> key;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    for (std::size_t j = 0; j < subsets.size(); ++j) {
      key.assign(1, static_cast<std::uint32_t>(j));
      for (const auto column : subsets[j]) key.push_back(in.points.attribute_code(column, ranked[i].second));
      const auto next = static_cast<std::uint32_t>(numbers.size());
      projections[i * subsets.size() + j] = numbers.emplace(key, next).first->second;
    }
  }
  std::vector<std::uint8_t> covered(numbers.size(), 0);
  std::vector<std::uint8_t> available(ranked.size(), 1);
  std::vector<std::uint32_t> selected;
  const float alpha = in.params.alpha;
  const std::uint64_t rounds = std::min<std::uint64_t>(ranked.size(), in.params.m_greedy);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    std::optional<std::size_t> best;
    float best_gain = 0.0f;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      if (!available[i]) continue;
      std::uint64_t fresh = 0;
      for (std::size_t j = 0; j < subsets.size(); ++j) fresh += !covered[projections[i * subsets.size() + j]];
      const float dist = ranked[i].first;
      float gain = static_cast<float>(fresh);
      if (alpha != 0.0f && dist != 0.0f) gain = (static_cast<float>(fresh) + 0.001f) / std::pow(dist, alpha);
      if (!best || gain > best_gain) {
        best = i;
        best_gain = gain;
      }
    }
    if (!best) break;
    selected.push_back(ranked[*best].second);
    available[*best] = 0;
    for (std::size_t j = 0; j < subsets.size(); ++j) covered[projections[*best * subsets.size() + j]] = 1;
  }
  return selected;
}

}  // namespace

Result<std::vector<std::uint32_t>> cross_cell_neighbours(std::uint32_t x, const CrossCellInputs& in,
                                                         const CrossCellTargets& targets,
                                                         std::span<const std::vector<std::uint64_t>> subsets,
                                                         CrossCellScratch& scratch) {
  const Budgets budgets = budgets_of(in, targets);
  const std::uint32_t c = in.point_cell[x];
  std::uint64_t capacity = 0;
  if (__builtin_mul_overflow(targets.target_count, budgets.quota, &capacity)) {
    return overflow(cat("cross-cell candidate capacity overflowed for point ", x));
  }
  std::vector<std::uint32_t> candidates;
  std::string reason;
  if (!try_reserve(candidates, capacity, reason)) {
    return overflow(cat("cannot allocate ", capacity, " cross-cell candidates for point ", x, ": ", reason));
  }
  std::vector<Scored> found;
  for (const auto s : targets.row(c)) {
    if (auto ok = nearest_in_cell(x, s, in, budgets, scratch, found); !ok) return std::unexpected(ok.error());
    const std::size_t take = std::min<std::size_t>(budgets.quota, found.size());
    for (std::size_t i = 0; i < take; ++i) candidates.push_back(found[i].id);
  }
  const std::size_t m = candidates.size();
  if (m == 0) return std::vector<std::uint32_t>{};
  std::vector<std::pair<float, std::uint32_t>> ranked;
  if (!try_reserve(ranked, m, reason)) {
    return overflow(cat("cannot allocate ", m, " exact cross-cell rerank scores for point ", x, ": ", reason));
  }
  const auto own = in.points.vector(x);
  for (const auto y : candidates) ranked.emplace_back(vector::distance::between(in.params.metric, own, in.points.vector(y)), y);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return order_key(a.first) < order_key(b.first); });
  ranked.resize(std::min<std::uint64_t>(budgets.beam, m));
  return select_covering(ranked, in, subsets);
}

Result<void> add_cross_cell_edges(GraphBuilder& builder, const CrossCellInputs& in, platform::WorkerPool& pool,
                                  const std::atomic<bool>* stop_requested) {
  const std::uint64_t n = in.points.point_count();
  const std::uint64_t cells = in.partition.cells.size();
  if (in.params.m_greedy == 0 || cells <= 1) return {};
  const std::uint64_t attributes = in.partition.attribute_count;
  auto count = check_covering_design(in.params.covering_strength, attributes);
  if (!count) return std::unexpected(count.error());
  auto subsets = covering_subsets(attributes, std::min(in.params.covering_strength, attributes), *count);
  if (!subsets) return std::unexpected(subsets.error());
  auto targets = build_cross_cell_targets(in.medoids, cells, in.sq8, in.params,
                                          std::min(n, in.params.beam_width), pool);
  if (!targets) return std::unexpected(targets.error());

  std::vector<std::vector<std::uint32_t>> lists(n);
  std::atomic<bool> stop{false};
  std::mutex first_mutex;
  std::optional<std::pair<std::uint64_t, TavexError>> first;
  pool.for_each_range(n, 64, [&](std::uint64_t begin, std::uint64_t end) {
    CrossCellScratch scratch(n);
    for (std::uint64_t x = begin; x < end && !stop.load(std::memory_order_relaxed); ++x) {
      if (stop_requested != nullptr && stop_requested->load(std::memory_order_relaxed)) {
        stop = true;
        return;
      }
      auto list = cross_cell_neighbours(static_cast<std::uint32_t>(x), in, *targets, *subsets, scratch);
      if (list) {
        lists[x] = std::move(*list);
        continue;
      }
      stop = true;
      std::lock_guard lock(first_mutex);
      if (!first || x < first->first) first.emplace(x, list.error());
    }
  });
  if (first) return std::unexpected(first->second);
  if (stop_requested != nullptr && stop_requested->load(std::memory_order_relaxed)) {
    return invalid_input("index build stopped");
  }
  for (std::uint64_t x = 0; x < n; ++x) {
    if (lists[x].empty()) continue;
    if (x >= builder.node_count()) return outside_builder_range(x, builder.node_count());
    for (const auto y : lists[x]) {
      if (y >= builder.node_count()) return outside_builder_range(y, builder.node_count());
      builder.push(static_cast<std::uint32_t>(x), y);
    }
  }
  return {};
}

}  // namespace roz::tavex
