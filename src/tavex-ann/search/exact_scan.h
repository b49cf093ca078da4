// The exact filtered scan: the true distance from the query to every point
// of the chosen cells, the k nearest returned in hit order.
//
// It answers narrow filters, inner-product indexes and small matching sets,
// refills short approximate answers and is the fallback of the binary-code
// search. `exact_distance` is the per-point distance that the approximate
// searches use for their final re-ranking.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tavex-ann/construct/tavex_index.h"
#include "tavex-ann/search/hit.h"

namespace roz::tavex {

// The query-side values an exact distance needs.
struct ExactQuery {
  std::span<const float> vector;
  double norm = 0.0;  // |q|, used by the cosine metric only

  static ExactQuery of(const TavexIndex& index, std::span<const float> query);
};

float exact_distance(const TavexIndex& index, const ExactQuery& query, std::uint32_t point);

std::vector<PointDistance> exact_filtered_scan(const TavexIndex& index, std::span<const float> query,
                                               std::span<const std::uint64_t> cells, std::uint64_t k);

// Exact distances of `points`, sorted by hit order, at most k kept.
std::vector<PointDistance> rerank_exact(const TavexIndex& index, std::span<const float> query,
                                        std::span<const std::uint32_t> points, std::uint64_t k);

}  // namespace roz::tavex
