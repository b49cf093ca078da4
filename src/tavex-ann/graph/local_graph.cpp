#include "tavex-ann/graph/local_graph.h"

#include <algorithm>
#include <queue>

#include "platform/chacha12.h"
#include "platform/pcg32.h"
#include "platform/splitmix64.h"
#include "tavex-ann/distance/order_key.h"
#include "tavex-ann/graph/graph_builder.h"
#include "vector/distance.h"

namespace roz::tavex {
namespace {

constexpr std::uint64_t kLocalTag = 0x4C4F43414C000000ULL;  // "LOCAL\0\0\0"

using Entry = std::pair<std::uint32_t, std::uint32_t>;  // (distance key, local index)

// One cell under construction: local indices 0 .. n - 1 stand for the
// cell's points in order.
class CellBuilder {
 public:
  CellBuilder(const PartitionCell& cell, const PointStore& points, const AnnBuildParams& params)
      : points_(points),
        metric_(params.metric),
        first_(cell.points.front()),
        n_(static_cast<std::uint32_t>(cell.points.size())),
        degree_(static_cast<std::uint32_t>(std::min<std::uint64_t>(params.m_local, n_ - 1))),
        beam_(static_cast<std::uint32_t>(std::min<std::uint64_t>(params.beam_width, n_))),
        in_result_(n_, 0),
        expanded_(n_, 0),
        neighbors_(n_) {}

  LocalEdges build(platform::ChaCha12Stream& rng, float vamana_alpha) {
    random_start(rng);
    const std::uint32_t medoid = find_medoid();
    std::vector<std::uint32_t> order(n_);
    for (std::uint32_t pass = 0; pass < 2; ++pass) {
      const float alpha = pass == 0 ? 1.0f : vamana_alpha;
      for (std::uint32_t i = 0; i < n_; ++i) order[i] = i;
      for (std::uint32_t i = n_ - 1; i >= 1; --i) std::swap(order[i], order[rng.uniform_u32(i + 1)]);
      for (const std::uint32_t a : order) insert(a, medoid, alpha);
    }
    LocalEdges edges;
    for (std::uint32_t a = 0; a < n_; ++a) {
      for (const auto b : neighbors_[a]) edges.emplace_back(first_ + a, first_ + b);
    }
    for (std::uint32_t k = 0; k + 1 < n_; ++k) {
      edges.emplace_back(first_ + k, first_ + k + 1);
      edges.emplace_back(first_ + k + 1, first_ + k);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
  }

 private:
  std::span<const float> vec(std::uint32_t local) const { return points_.vector(first_ + local); }
  float distance(std::uint32_t a, std::uint32_t b) const { return vector::distance::between(metric_, vec(a), vec(b)); }

  void random_start(platform::ChaCha12Stream& rng) {
    for (std::uint32_t a = 0; a < n_; ++a) {
      auto& row = neighbors_[a];
      row.reserve(degree_ + 2);
      while (row.size() < degree_) {
        const auto j = static_cast<std::uint32_t>(rng.uniform_u64(n_));
        if (j != a && std::find(row.begin(), row.end(), j) == row.end()) row.push_back(j);
      }
    }
  }

  std::uint32_t find_medoid() const {
    std::vector<std::uint32_t> ids(n_);
    for (std::uint32_t i = 0; i < n_; ++i) ids[i] = first_ + i;
    const auto centroid = cell_centroid(ids, points_);
    std::uint32_t best = 0;
    std::uint32_t best_key = order_key(vector::distance::between(metric_, centroid, vec(0)));
    for (std::uint32_t i = 1; i < n_; ++i) {
      const auto key = order_key(vector::distance::between(metric_, centroid, vec(i)));
      if (key < best_key) {
        best = i;
        best_key = key;
      }
    }
    return best;
  }

  // Greedy search for `a` from the medoid; fills visited_ in expansion order.
  void greedy_search(std::uint32_t a, std::uint32_t medoid) {
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> candidates;
    std::priority_queue<Entry> result;
    const auto start = Entry{order_key(distance(a, medoid)), medoid};
    candidates.push(start);
    result.push(start);
    in_result_[medoid] = 1;
    touched_.push_back(medoid);
    visited_.clear();
    while (!candidates.empty()) {
      const auto [key, u] = candidates.top();
      candidates.pop();
      if (!in_result_[u] || expanded_[u]) continue;
      expanded_[u] = 1;
      visited_.push_back(u);
      for (const auto v : neighbors_[u]) {
        if (expanded_[v] || in_result_[v]) continue;
        in_result_[v] = 1;
        touched_.push_back(v);
        const Entry e{order_key(distance(a, v)), v};
        candidates.push(e);
        result.push(e);
        if (result.size() > beam_) {
          in_result_[result.top().second] = 0;
          result.pop();
        }
      }
    }
  }

  void clear_flags() {
    for (const auto t : touched_) in_result_[t] = expanded_[t] = 0;
    touched_.clear();
  }

  void insert(std::uint32_t a, std::uint32_t medoid, float alpha) {
    greedy_search(a, medoid);
    std::vector<std::uint32_t> list = visited_;
    for (const auto b : neighbors_[a]) {
      if (!expanded_[b]) list.push_back(b);
    }
    clear_flags();
    neighbors_[a] = robust_prune(a, list, alpha);
    for (const auto b : neighbors_[a]) {
      auto& row = neighbors_[b];
      if (std::find(row.begin(), row.end(), a) != row.end()) continue;
      row.push_back(a);
      if (row.size() > degree_) row = robust_prune(b, row, alpha);
    }
  }

  std::vector<std::uint32_t> robust_prune(std::uint32_t a, const std::vector<std::uint32_t>& list, float alpha) const {
    std::vector<Entry> candidates;
    candidates.reserve(list.size());
    for (const auto id : list) {
      if (id != a) candidates.emplace_back(order_key(distance(a, id)), id);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Entry& x, const Entry& y) { return x.first < y.first; });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const Entry& x, const Entry& y) { return x.second == y.second; }),
                     candidates.end());
    // Squared L2 and cosine distances compare against alpha squared.
    const double factor = metric_ == vector::Metric::InnerProduct ? double(alpha) : double(alpha) * double(alpha);
    std::vector<std::uint32_t> selected;
    selected.reserve(degree_);
    for (const auto& [key, c] : candidates) {
      if (selected.size() >= degree_) break;
      const double dac = key_distance(key);
      bool rejected = false;
      for (const auto s : selected) {
        if (dac >= factor * double(distance(s, c))) {
          rejected = true;
          break;
        }
      }
      if (!rejected) selected.push_back(c);
    }
    return selected;
  }

  const PointStore& points_;
  vector::Metric metric_;
  std::uint32_t first_;
  std::uint32_t n_;
  std::uint32_t degree_;
  std::uint32_t beam_;
  std::vector<std::uint8_t> in_result_;
  std::vector<std::uint8_t> expanded_;
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint32_t> visited_;
  std::vector<std::vector<std::uint32_t>> neighbors_;
};

}  // namespace

LocalEdges local_graph_pass(const PartitionCell& cell, const PointStore& points, const AnnBuildParams& params,
                            std::uint64_t cell_number) {
  const std::uint64_t n = cell.points.size();
  LocalEdges edges;
  if (n < 2) return edges;
  if (params.m_local >= n - 1) {
    for (std::uint64_t a = 0; a + 1 < n; ++a) {
      for (std::uint64_t b = a + 1; b < n; ++b) {
        edges.emplace_back(cell.points[a], cell.points[b]);
        edges.emplace_back(cell.points[b], cell.points[a]);
      }
    }
    return edges;
  }
  std::uint64_t state = (cell_number ^ kLocalTag) + params.seed;
  platform::Pcg32 pcg(platform::splitmix64_next(state));
  platform::ChaCha12Stream rng(pcg.next_key());
  return CellBuilder(cell, points, params).build(rng, params.vamana_alpha);
}

std::vector<LocalEdges> build_local_graphs(std::span<const PartitionCell> cells, const PointStore& points,
                                           const AnnBuildParams& params, std::uint64_t first_cell,
                                           platform::WorkerPool& pool) {
  return pool.map<LocalEdges>(cells.size(), [&](std::uint64_t c) {
    return local_graph_pass(cells[c], points, params, first_cell + c);
  });
}

}  // namespace roz::tavex
