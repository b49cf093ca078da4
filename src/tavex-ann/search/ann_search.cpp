#include "tavex-ann/search/ann_search.h"

#include <algorithm>

#include "tavex-ann/search/binary_search.h"
#include "tavex-ann/search/exact_scan.h"
#include "tavex-ann/search/graph_search.h"
#include "tavex-ann/text.h"
#include "vector/distance.h"

namespace roz::tavex {

using text::cat;

SelectivityClass classify_selectivity(const AnnBuildParams& params, std::uint64_t matching, std::uint64_t point_count) {
  if (params.metric == Metric::InnerProduct) return SelectivityClass::ScanOnly;
  const float s = static_cast<float>(matching) / static_cast<float>(point_count);
  if (s >= params.sigma_high) return SelectivityClass::Broad;
  if (s > params.sigma_low) return SelectivityClass::Medium;
  return SelectivityClass::Narrow;
}

Strategy choose_strategy(const AnnBuildParams& params, SelectivityClass selectivity, std::uint64_t matching,
                         std::uint64_t chosen, std::uint64_t total) {
  if (selectivity == SelectivityClass::Narrow || selectivity == SelectivityClass::ScanOnly) return Strategy::ExactScan;
  if (matching <= params.scan_threshold) return Strategy::BinaryCodes;
  if (chosen >= 2 && chosen < total && params.multi_cell_scan_threshold != 0 &&
      matching <= params.multi_cell_scan_threshold) {
    return Strategy::BinaryCodes;
  }
  return Strategy::Graph;
}

Result<std::vector<PointDistance>> search_points(const TavexIndex& index, std::span<const float> query,
                                                 std::uint64_t k, std::uint64_t ef,
                                                 std::span<const vector::FilterConstraint> constraints) {
  const std::uint64_t dim = index.points.dim();
  if (query.size() != dim) {
    return invalid_input(cat("query dimension ", query.size(), " does not match index dimension ", dim));
  }
  if (auto ok = check_finite_values(query, dim, "query"); !ok) return std::unexpected(ok.error());
  const std::uint64_t attributes = index.partition.attribute_count;
  for (const auto& c : constraints) {
    if (c.attribute >= attributes) {
      return invalid_input(cat("attribute index ", c.attribute, " is out of range for ", attributes, " attributes"));
    }
  }
  const auto cells = index.partition.candidate_cells(constraints);
  std::uint64_t matching = 0;
  for (const auto c : cells) {
    if (__builtin_add_overflow(matching, index.live_points(c), &matching)) {
      return overflow("matching point count exceeds addressable memory");
    }
  }
  const auto selectivity =
      classify_selectivity(index.params, matching, index.points.point_count() - index.removed_count);
  const std::uint64_t wanted = std::min(k, matching);
  if (wanted == 0) return std::vector<PointDistance>{};

  WipedVector<float> normalised;
  if (index.params.metric == Metric::Cosine) {
    normalised.get().assign(query.begin(), query.end());
    vector::distance::normalize(normalised.get(), dim);
    query = normalised.get();
  }
  const std::uint64_t width = std::max(k, ef);
  const auto strategy = choose_strategy(index.params, selectivity, matching, cells.size(), index.partition.cells.size());
  std::vector<PointDistance> hits;
  switch (strategy) {
    case Strategy::ExactScan:
      return exact_filtered_scan(index, query, cells, k);
    case Strategy::BinaryCodes: {
      auto found = binary_code_search(index, query, cells, matching, k, width);
      if (!found) return found;
      hits = std::move(*found);
      break;
    }
    case Strategy::Graph:
      hits = graph_search(index, query, cells, k, width);
      break;
  }
  if (hits.size() < wanted) return exact_filtered_scan(index, query, cells, k);
  return hits;
}

}  // namespace roz::tavex
