#include "tavex-ann/search/exact_scan.h"

#include <algorithm>
#include <cmath>

#include "vector/distance.h"

namespace roz::tavex {

ExactQuery ExactQuery::of(const TavexIndex& index, std::span<const float> query) {
  ExactQuery q{query, 0.0};
  if (index.params.metric == Metric::Cosine) q.norm = std::sqrt(vector::distance::dot(query, query));
  return q;
}

float exact_distance(const TavexIndex& index, const ExactQuery& query, std::uint32_t point) {
  const auto v = index.points.vector(point);
  switch (index.params.metric) {
    case Metric::L2:
      return vector::distance::l2_squared(v, query.vector);
    case Metric::InnerProduct:
      return vector::distance::inner_product(v, query.vector);
    case Metric::Cosine: {
      const double h = index.norms[point] * query.norm;
      if (h == 0.0) return 1.0f;
      double c = vector::distance::dot(query.vector, v) / h;
      if (c < -1.0) c = -1.0;
      if (c > 1.0) c = 1.0;
      return static_cast<float>(1.0 - c);
    }
  }
  return 0.0f;
}

std::vector<PointDistance> exact_filtered_scan(const TavexIndex& index, std::span<const float> query,
                                               std::span<const std::uint64_t> cells, std::uint64_t k) {
  if (k == 0) return {};
  const auto q = ExactQuery::of(index, query);
  std::uint64_t m = 0;
  for (const auto c : cells) m += index.live_points(c);
  const bool collect = index.params.metric == Metric::Cosine && m <= 2 * k;
  if (!collect) {
    DistanceHeap heap(k);
    for (const auto c : cells) {
      for (const auto p : index.partition.cells[c].points) {
        if (!index.is_removed(p)) heap.offer(exact_distance(index, q, p), p);
      }
    }
    return std::move(heap).sorted();
  }
  std::vector<PointDistance> all;
  all.reserve(m);
  for (const auto c : cells) {
    for (const auto p : index.partition.cells[c].points) {
      if (!index.is_removed(p)) all.push_back({p, exact_distance(index, q, p)});
    }
  }
  if (k < m) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), HitOrder{});
    all.resize(k);
  }
  sort_hits(all);
  return all;
}

std::vector<PointDistance> rerank_exact(const TavexIndex& index, std::span<const float> query,
                                        std::span<const std::uint32_t> points, std::uint64_t k) {
  const auto q = ExactQuery::of(index, query);
  std::vector<PointDistance> hits;
  hits.reserve(points.size());
  for (const auto p : points) hits.push_back({p, exact_distance(index, q, p)});
  std::stable_sort(hits.begin(), hits.end(), HitOrder{});
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace roz::tavex
