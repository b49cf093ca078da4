#include "tavex-ann/graph/local_graph.h"

#include <algorithm>

#include "platform/chacha12.h"
#include "platform/fatal.h"
#include "platform/pcg32.h"
#include "platform/splitmix64.h"
#include "tavex-ann/distance/order_key.h"
#include "tavex-ann/graph/graph_builder.h"
#include "vector/distance.h"

namespace roz::tavex {
namespace {

constexpr std::uint64_t kLocalTag = 0x4C4F43414C000000ULL;  // "LOCAL\0\0\0"

// A point with the order key of its distance from the point being placed;
// (key, id) pairs order every beam and candidate list, so no two compare
// equal and the ties of equal distances go to the smaller local index.
struct Scored {
  std::uint32_t key;
  std::uint32_t id;
};

inline bool scored_less(Scored x, Scored y) { return x.key != y.key ? x.key < y.key : x.id < y.id; }

// Lists reused by the prunes of one worker's share of a pass.
struct PruneScratch {
  std::vector<Scored> pool;
  std::vector<std::uint32_t> batch;
  std::vector<const float*> batch_vectors;
  std::vector<float> batch_distances;
  std::vector<std::uint32_t> selected;
  std::vector<std::uint8_t> occluded;  // per candidate
  std::vector<std::uint32_t> open;     // candidates not yet ruled out
};

// Flags and lists of one greedy search, reused across the searches of one
// worker's share of a batch.
struct SearchScratch : PruneScratch {
  explicit SearchScratch(std::uint32_t n) : seen(n, 0), expanded(n, 0) {}
  std::vector<std::uint8_t> seen;      // distance computed in this search
  std::vector<std::uint8_t> expanded;
  std::vector<std::uint32_t> touched;  // points whose flags to clear
  std::vector<Scored> beam;            // the nearest points seen, ascending
  std::vector<Scored> visited;         // expanded points, in expansion order
};

// The points of a pass are inserted in batches: the searches of one batch
// run in parallel against the graph as it stood when the batch began, then
// the new lists are installed and the reverse edges applied in batch order.
// Batch boundaries depend only on the cell size, so the graph is the same
// for every thread count; a batch of one point is the plain sequential
// insertion. Batches grow from 1 by doubling up to 1/64 of the cell.
std::vector<std::pair<std::uint32_t, std::uint32_t>> batch_bounds(std::uint32_t n) {
  const std::uint32_t cap = std::max<std::uint32_t>(1, n / 64);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bounds;
  std::uint32_t size = 1;
  for (std::uint32_t begin = 0; begin < n;) {
    const std::uint32_t end = std::min(n, begin + size);
    bounds.emplace_back(begin, end);
    begin = end;
    size = std::min(cap, size * 2);
  }
  return bounds;
}

// The working graph of a cell: one fixed block per point holding its
// neighbour count and up to `capacity` local indices, so reading a row is one
// memory access. A row exceeds the degree only between a reverse edge and
// the prune that follows it, so degree + 1 slots suffice.
class Rows {
 public:
  Rows(std::uint32_t n, std::uint32_t capacity)
      : stride_(std::size_t{capacity} + 1), capacity_(capacity), blocks_(std::size_t{n} * stride_, 0) {}

  std::span<const std::uint32_t> operator[](std::uint32_t i) const {
    const std::uint32_t* block = blocks_.data() + i * stride_;
    return {block + 1, block[0]};
  }
  std::uint32_t size(std::uint32_t i) const { return blocks_[i * stride_]; }
  void prefetch(std::uint32_t i) const {
    const std::uint32_t* block = blocks_.data() + i * stride_;
    for (std::size_t off = 0; off < stride_; off += 16) __builtin_prefetch(block + off);
  }
  bool contains(std::uint32_t i, std::uint32_t id) const {
    const auto row = (*this)[i];
    return std::find(row.begin(), row.end(), id) != row.end();
  }
  void push(std::uint32_t i, std::uint32_t id) {
    std::uint32_t* block = blocks_.data() + i * stride_;
    platform::check(block[0] < capacity_, "local graph: a row outgrew its block");
    block[1 + block[0]++] = id;
  }
  void assign(std::uint32_t i, std::span<const std::uint32_t> ids) {
    std::uint32_t* block = blocks_.data() + i * stride_;
    platform::check(ids.size() <= capacity_, "local graph: a pruned row outgrew its block");
    std::copy(ids.begin(), ids.end(), block + 1);
    block[0] = static_cast<std::uint32_t>(ids.size());
  }

 private:
  std::size_t stride_;
  std::uint32_t capacity_;
  std::vector<std::uint32_t> blocks_;
};

// The settings of one refinement pass.
struct Pass {
  float alpha;
  std::uint32_t beam;
};

// One cell under construction: local indices 0 .. n - 1 stand for the
// cell's points in order.
class CellBuilder {
 public:
  CellBuilder(const PartitionCell& cell, const PointStore& points, const AnnBuildParams& params,
              platform::WorkerPool& pool, const std::atomic<bool>* stop)
      : points_(points),
        pool_(pool),
        stop_(stop),
        metric_(params.metric),
        first_(cell.points.front()),
        n_(static_cast<std::uint32_t>(cell.points.size())),
        degree_(static_cast<std::uint32_t>(std::min<std::uint64_t>(params.m_local, n_ - 1))),
        beam_(static_cast<std::uint32_t>(std::min<std::uint64_t>(params.beam_width, n_))),
        neighbors_(n_, degree_ + 1) {}

  LocalEdges build(platform::ChaCha12Stream& rng, float vamana_alpha) {
    random_start(rng);
    const std::uint32_t medoid = find_medoid();
    std::vector<std::uint32_t> order(n_);
    const auto batches = batch_bounds(n_);
    for (std::uint32_t number = 0; number < 2; ++number) {
      // The first pass only has to turn the random start into a navigable
      // graph, which half the beam does as well; the second pass, with the
      // whole beam, decides the final lists.
      const Pass pass = number == 0 ? Pass{1.0f, std::max<std::uint32_t>(1, beam_ / 2)} : Pass{vamana_alpha, beam_};
      for (std::uint32_t i = 0; i < n_; ++i) order[i] = i;
      for (std::uint32_t i = n_ - 1; i >= 1; --i) std::swap(order[i], order[rng.uniform_u32(i + 1)]);
      for (const auto& [begin, end] : batches) {
        // An abandoned build keeps no edges; the caller sees the flag.
        if (!insert_batch(std::span<const std::uint32_t>(order.data() + begin, end - begin), medoid, pass)) return {};
      }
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
      while (neighbors_.size(a) < degree_) {
        const auto j = static_cast<std::uint32_t>(rng.uniform_u64(n_));
        if (j != a && !neighbors_.contains(a, j)) neighbors_.push(a, j);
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

  // Greedy search for `a` from the medoid: the beam holds the nearest
  // points seen so far, and the nearest not yet expanded is expanded next,
  // until every point of the beam is. A point's distance is computed once;
  // a point that fell out of the beam could never re-enter it, since the
  // beam's farthest entry only moves closer. Fills s.visited in expansion
  // order.
  void greedy_search(std::uint32_t a, std::uint32_t medoid, std::uint32_t beam, SearchScratch& s) const {
    s.beam.clear();
    s.visited.clear();
    s.seen[medoid] = 1;
    s.touched.push_back(medoid);
    s.beam.push_back({order_key(distance(a, medoid)), medoid});
    std::size_t next = 0;
    while (next < s.beam.size()) {
      const Scored u = s.beam[next];
      // The row expanded next, unless this one brings nearer points.
      if (next + 1 < s.beam.size()) neighbors_.prefetch(s.beam[next + 1].id);
      s.expanded[u.id] = 1;
      s.visited.push_back(u);
      s.batch.clear();
      for (const auto v : neighbors_[u.id]) {
        if (s.seen[v]) continue;
        s.seen[v] = 1;
        s.touched.push_back(v);
        s.batch.push_back(v);
        const float* p = vec(v).data();
        for (std::size_t off = 0; off < points_.dim(); off += 16) __builtin_prefetch(p + off);
      }
      batch_distances(a, s);
      for (std::size_t i = 0; i < s.batch.size(); ++i) {
        const Scored e{order_key(s.batch_distances[i]), s.batch[i]};
        if (s.beam.size() == beam && !scored_less(e, s.beam.back())) continue;
        const auto at = std::lower_bound(s.beam.begin(), s.beam.end(), e, scored_less);
        if (s.beam.size() == beam) s.beam.pop_back();
        const auto position = static_cast<std::size_t>(at - s.beam.begin());
        s.beam.insert(s.beam.begin() + static_cast<std::ptrdiff_t>(position), e);
        next = std::min(next, position);
      }
      while (next < s.beam.size() && s.expanded[s.beam[next].id]) ++next;
    }
  }

  // Distances from `a` to every point of s.batch, into s.batch_distances.
  void batch_distances(std::uint32_t a, PruneScratch& s) const {
    s.batch_distances.resize(s.batch.size());
    if (metric_ != vector::Metric::L2) {
      for (std::size_t i = 0; i < s.batch.size(); ++i) s.batch_distances[i] = distance(a, s.batch[i]);
      return;
    }
    s.batch_vectors.resize(s.batch.size());
    for (std::size_t i = 0; i < s.batch.size(); ++i) s.batch_vectors[i] = vec(s.batch[i]).data();
    vector::distance::l2_squared_many(vec(a), s.batch_vectors, s.batch_distances);
  }

  // Appends the points of s.batch with their distances from `a` to s.pool.
  void score_batch(std::uint32_t a, PruneScratch& s) const {
    batch_distances(a, s);
    for (std::size_t i = 0; i < s.batch.size(); ++i) s.pool.push_back({order_key(s.batch_distances[i]), s.batch[i]});
  }

  // The new neighbour list of `a`, into s.selected: search, then prune the
  // visited points together with a's current neighbours.
  void search_and_prune(std::uint32_t a, std::uint32_t medoid, Pass pass, SearchScratch& s) const {
    greedy_search(a, medoid, pass.beam, s);
    s.pool.assign(s.visited.begin(), s.visited.end());
    s.batch.clear();
    for (const auto b : neighbors_[a]) {
      if (!s.expanded[b]) s.batch.push_back(b);
    }
    score_batch(a, s);
    for (const auto t : s.touched) s.seen[t] = s.expanded[t] = 0;
    s.touched.clear();
    robust_prune(a, pass.alpha, s);
  }

  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  // Inserts the batch; false, with the graph half changed, once `stop_` is
  // set: it is read before every point, so a stop is seen within one
  // point's search of every thread however large the batch.
  bool insert_batch(std::span<const std::uint32_t> batch, std::uint32_t medoid, Pass pass) {
    // Each point's new list, degree_ slots per point.
    std::vector<std::uint32_t> lists(batch.size() * degree_);
    std::vector<std::uint32_t> sizes(batch.size());
    // Scratch flags cost n bytes each; a grain of 32 points amortises them.
    pool_.for_each_range(batch.size(), 32, [&](std::uint64_t begin, std::uint64_t end) {
      if (stopped()) return;
      SearchScratch scratch(n_);
      for (auto i = begin; i < end; ++i) {
        if (stopped()) return;
        search_and_prune(batch[i], medoid, pass, scratch);
        std::copy(scratch.selected.begin(), scratch.selected.end(), lists.begin() + i * degree_);
        sizes[i] = static_cast<std::uint32_t>(scratch.selected.size());
      }
    });
    // Reverse edges grouped by their target; each target's edges keep batch
    // order, and different targets touch different lists.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reverse;  // (b, a)
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::span<const std::uint32_t> list(lists.data() + i * degree_, sizes[i]);
      for (const auto b : list) reverse.emplace_back(b, batch[i]);
      neighbors_.assign(batch[i], list);
    }
    std::stable_sort(reverse.begin(), reverse.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::size_t> groups;
    for (std::size_t i = 0; i < reverse.size(); ++i) {
      if (i == 0 || reverse[i].first != reverse[i - 1].first) groups.push_back(i);
    }
    groups.push_back(reverse.size());
    if (stopped()) return false;
    // Small batches are cheaper on this thread than handed out.
    const std::uint64_t grain = reverse.size() < 4096 ? groups.size() : 16;
    pool_.for_each_range(groups.size() - 1, grain, [&](std::uint64_t begin, std::uint64_t end) {
      PruneScratch scratch;
      for (auto g = begin; g < end; ++g) {
        if (stopped()) return;
        for (auto i = groups[g]; i < groups[g + 1]; ++i) {
          const auto [b, a] = reverse[i];
          if (neighbors_.contains(b, a)) continue;
          neighbors_.push(b, a);
          if (neighbors_.size(b) <= degree_) continue;
          scratch.pool.clear();
          const auto row = neighbors_[b];
          scratch.batch.assign(row.begin(), row.end());
          score_batch(b, scratch);
          robust_prune(b, pass.alpha, scratch);
          neighbors_.assign(b, scratch.selected);
        }
      }
    });
    return !stopped();
  }

  // Alpha pruning of the candidates in s.pool (with their distances from
  // `a`) into s.selected: nearest first, a candidate is kept unless a kept
  // one is nearer to it, by the factor, than `a` is.
  void robust_prune(std::uint32_t a, float alpha, PruneScratch& s) const {
    auto& candidates = s.pool;
    std::erase_if(candidates, [a](Scored c) { return c.id == a; });
    std::stable_sort(candidates.begin(), candidates.end(), [](Scored x, Scored y) { return x.key < y.key; });
    candidates.erase(
        std::unique(candidates.begin(), candidates.end(), [](Scored x, Scored y) { return x.id == y.id; }),
        candidates.end());
    // Squared L2 and cosine distances compare against alpha squared.
    const double factor = metric_ == vector::Metric::InnerProduct ? double(alpha) : double(alpha) * double(alpha);
    // Each new neighbour at once rules out the later candidates it is
    // nearer to, by the factor, than `a` is: the same selection as testing
    // every candidate against the kept ones in turn, with the distances of
    // one kept point computed together.
    s.selected.clear();
    s.occluded.assign(candidates.size(), 0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (s.occluded[i]) continue;
      const std::uint32_t kept = candidates[i].id;
      s.selected.push_back(kept);
      if (s.selected.size() == degree_) break;
      s.batch.clear();
      s.open.clear();
      for (std::size_t j = i + 1; j < candidates.size(); ++j) {
        if (s.occluded[j]) continue;
        s.batch.push_back(candidates[j].id);
        s.open.push_back(static_cast<std::uint32_t>(j));
      }
      batch_distances(kept, s);
      for (std::size_t k = 0; k < s.open.size(); ++k) {
        const double dac = key_distance(candidates[s.open[k]].key);
        if (dac >= factor * double(s.batch_distances[k])) s.occluded[s.open[k]] = 1;
      }
    }
  }

  const PointStore& points_;
  platform::WorkerPool& pool_;
  const std::atomic<bool>* stop_;
  vector::Metric metric_;
  std::uint32_t first_;
  std::uint32_t n_;
  std::uint32_t degree_;
  std::uint32_t beam_;
  Rows neighbors_;
};

}  // namespace

LocalEdges local_graph_pass(const PartitionCell& cell, const PointStore& points, const AnnBuildParams& params,
                            std::uint64_t cell_number, platform::WorkerPool& pool, const std::atomic<bool>* stop) {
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
  return CellBuilder(cell, points, params, pool, stop).build(rng, params.vamana_alpha);
}

std::vector<LocalEdges> build_local_graphs(std::span<const PartitionCell> cells, const PointStore& points,
                                           const AnnBuildParams& params, std::uint64_t first_cell,
                                           platform::WorkerPool& pool, const std::atomic<bool>* stop) {
  return pool.map<LocalEdges>(cells.size(), [&](std::uint64_t c) {
    return local_graph_pass(cells[c], points, params, first_cell + c, pool, stop);
  });
}

}  // namespace roz::tavex
