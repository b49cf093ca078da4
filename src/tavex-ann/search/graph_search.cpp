#include "tavex-ann/search/graph_search.h"

#include <algorithm>
#include <limits>
#include <queue>

#include "tavex-ann/distance/sq8_distance.h"
#include "tavex-ann/search/exact_scan.h"

namespace roz::tavex {
namespace {

using Candidate = std::pair<std::uint32_t, std::uint32_t>;  // (key, point), smallest first
using CandidateQueue = std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>>;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

void prefetch_code(const TavexIndex& index, std::uint32_t point) {
  const auto code = index.sq8.code(point);
  for (std::size_t off = 0; off < code.size(); off += 64) __builtin_prefetch(code.data() + off);
}

class BitSet {
 public:
  explicit BitSet(std::uint64_t n) : words_((n + 63) / 64, 0) {}
  // Sets bit i; returns whether it was clear.
  bool mark(std::uint64_t i) {
    auto& w = words_[i / 64];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (w & bit) return false;
    w |= bit;
    return true;
  }
  bool test(std::uint64_t i) const { return words_[i / 64] >> (i % 64) & 1; }

 private:
  std::vector<std::uint64_t> words_;
};

// SQ8 keys of a batch of newly reached points, computed together.
class FreshKeys {
 public:
  void compute(const TavexIndex& index, std::span<const float> query, const std::vector<std::uint32_t>& points) {
    codes_.resize(points.size());
    distances_.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) codes_[i] = index.sq8.code(points[i]).data();
    distance::sq8_squared_distances(query, codes_, index.sq8.mins(), index.sq8.scales(), distances_);
  }
  std::uint32_t key(std::size_t i) const { return order_key(distances_[i]); }

 private:
  std::vector<const std::uint8_t*> codes_;
  std::vector<float> distances_;
};

// The points newly reached from `u`, into `fresh`: its unvisited
// neighbours in [first, last], and through every removed one among them
// (which never answers, its codes being gone) the unvisited neighbours of
// that one in turn, so that a removal leaves the graph's paths in place.
void reach(const TavexIndex& index, std::uint32_t u, std::uint32_t first, std::uint32_t last, BitSet& visited,
           std::vector<std::uint32_t>& fresh, std::vector<std::uint32_t>& through) {
  const bool whole = first == 0 && last + std::uint64_t{1} == index.points.point_count();
  through.assign(1, u);
  while (!through.empty()) {
    const std::uint32_t from = through.back();
    through.pop_back();
    const auto row = index.graph.row(from);
    // A cell spanning every point needs no cut of the row.
    const auto lo = whole ? row.begin() : std::lower_bound(row.begin(), row.end(), first);
    const auto hi = whole ? row.end() : std::upper_bound(lo, row.end(), last);
    for (auto it = lo; it != hi; ++it) {
      if (!visited.mark(*it - first)) continue;
      if (index.is_removed(*it)) {
        through.push_back(*it);
      } else {
        fresh.push_back(*it);
        prefetch_code(index, *it);
      }
    }
  }
}

std::vector<PointDistance> rerank(const TavexIndex& index, std::span<const float> query,
                                  const TopHeap<std::uint32_t>& survivors, std::uint64_t k) {
  std::vector<std::uint32_t> points;
  points.reserve(survivors.size());
  for (const auto& item : survivors.items()) points.push_back(item.point);
  return rerank_exact(index, query, points, k);
}

std::vector<PointDistance> per_cell_search(const TavexIndex& index, std::span<const float> query,
                                           std::span<const std::uint64_t> cells, std::uint64_t k,
                                           std::uint64_t width) {
  std::vector<Candidate> order;
  order.reserve(cells.size());
  for (const auto c : cells) order.emplace_back(sq8_distance(index, query, index.medoids[c]), static_cast<std::uint32_t>(c));
  std::sort(order.begin(), order.end());

  TopHeap<std::uint32_t> global(width);
  std::vector<std::uint32_t> fresh, through;
  fresh.reserve(32);
  FreshKeys keys;
  for (const auto& [entry_key, c] : order) {
    if (index.live_points(c) == 0) continue;
    const auto& points = index.partition.cells[c].points;
    const std::uint64_t n = points.size();
    const std::uint32_t first = points.front();
    const std::uint32_t last = points.back();
    const std::uint64_t beam = std::max<std::uint64_t>(1, std::min(n, saturating_product(width, index.params.graph_expansion)));
    const std::uint32_t entry = index.medoids[c];
    BitSet visited(n);
    visited.mark(entry - first);
    CandidateQueue queue;
    TopHeap<std::uint32_t> result(beam);
    // A removed entry is only passed through, first.
    if (index.is_removed(entry)) {
      queue.emplace(0, entry);
    } else {
      queue.emplace(entry_key, entry);
      result.offer(entry_key, entry);
    }
    while (!queue.empty()) {
      const auto [key, u] = queue.top();
      queue.pop();
      if (result.full() && result.top().key < key) break;
      fresh.clear();
      reach(index, u, first, last, visited, fresh, through);
      keys.compute(index, query, fresh);
      for (std::size_t f = 0; f < fresh.size(); ++f) {
        const std::uint32_t v = fresh[f];
        const std::uint32_t kv = keys.key(f);
        if (!result.full() || kv < result.top().key) {
          result.offer(kv, v);
          queue.emplace(kv, v);
          // Its row is read if it is expanded.
          __builtin_prefetch(index.graph.offsets().data() + v);
        }
      }
    }
    for (const auto& item : result.items()) global.offer(item.key, item.point);
  }
  return rerank(index, query, global, k);
}

std::vector<PointDistance> cross_cell_search(const TavexIndex& index, std::span<const float> query,
                                             std::span<const std::uint64_t> cells, std::uint64_t k,
                                             std::uint64_t width) {
  const std::uint64_t total = index.points.point_count();
  const auto& params = index.params;
  const std::uint64_t beam = std::max<std::uint64_t>(1, std::min(total, saturating_product(width, params.graph_expansion)));
  std::vector<std::uint8_t> allowed(index.partition.cells.size(), 0);
  std::uint64_t m = 0;
  for (const auto c : cells) {
    allowed[c] = 1;
    m += index.partition.cells[c].points.size();
  }
  std::uint32_t entry = index.global_medoid;
  std::uint32_t entry_key = 0;
  if (cells.size() == index.partition.cells.size()) {
    entry_key = sq8_distance(index, query, entry);
  } else {
    entry_key = std::numeric_limits<std::uint32_t>::max();
    bool found = false;
    for (const auto c : cells) {
      const auto key = sq8_distance(index, query, index.medoids[c]);
      if (!found || key < entry_key) {
        entry = index.medoids[c];
        entry_key = key;
        found = true;
      }
    }
  }
  BitSet visited(total);
  visited.mark(entry);
  CandidateQueue queue;
  TopHeap<std::uint32_t> result(beam);
  // A removed entry is only passed through, first.
  if (index.is_removed(entry)) {
    queue.emplace(0, entry);
  } else {
    queue.emplace(entry_key, entry);
    result.offer(entry_key, entry);
  }

  const float budget_f = static_cast<float>(beam) * params.beta;
  const std::uint64_t budget = !(budget_f > 0.0f) ? 0
                               : budget_f >= 18446744073709551616.0f ? std::numeric_limits<std::uint64_t>::max()
                                                                       : static_cast<std::uint64_t>(budget_f);
  const float one_eps = 1.0f + params.epsilon;
  const double stop_factor = static_cast<double>(one_eps * one_eps);
  const float s = static_cast<float>(m) / static_cast<float>(total);
  const float threshold = s / (s + 1.0f);
  std::uint64_t bridges = 0;
  std::vector<std::uint32_t> fresh, through;
  fresh.reserve(32);
  while (!queue.empty()) {
    const auto [key, u] = queue.top();
    queue.pop();
    if (result.full() &&
        static_cast<double>(key_distance(key)) > static_cast<double>(key_distance(result.top().key)) * stop_factor) {
      break;
    }
    fresh.clear();
    reach(index, u, 0, static_cast<std::uint32_t>(total - 1), visited, fresh, through);
    for (const auto v : fresh) {
      const std::uint32_t d = sq8_distance(index, query, v);
      if (allowed[index.point_cell[v]]) {
        result.offer(d, v);
        queue.emplace(d, v);
        continue;
      }
      const auto row = index.graph.row(v);
      if (row.empty() || bridges >= budget) continue;
      std::uint64_t useful = 0;
      for (const auto w : row) {
        if (allowed[index.point_cell[w]] && !visited.test(w)) ++useful;
      }
      const float w = result.size() != 0 ? std::max(key_distance(result.top().key), 0x1p-23f) : 1.0f;
      const float score = (static_cast<float>(useful) / static_cast<float>(row.size())) / (key_distance(d) / w + 1.0f);
      if (threshold < score) {
        ++bridges;
        queue.emplace(d, v);
      }
    }
  }
  return rerank(index, query, result, k);
}

}  // namespace

std::uint32_t sq8_distance(const TavexIndex& index, std::span<const float> query, std::uint32_t point) {
  return order_key(distance::sq8_squared_distance(query, index.sq8.code(point), index.sq8.mins(), index.sq8.scales()));
}

std::vector<PointDistance> graph_search(const TavexIndex& index, std::span<const float> query,
                                        std::span<const std::uint64_t> cells, std::uint64_t k, std::uint64_t width) {
  const auto& p = index.params;
  const bool cross_cell = p.metric != Metric::InnerProduct && p.sigma_high > p.sigma_low && cells.size() >= 2 &&
                          (p.m_greedy != 0 || p.m_random != 0);
  return cross_cell ? cross_cell_search(index, query, cells, k, width) : per_cell_search(index, query, cells, k, width);
}

}  // namespace roz::tavex
