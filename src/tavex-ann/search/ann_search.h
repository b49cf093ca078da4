// The search entry of the ANN package: checks the query and the filter,
// picks the candidate cells, chooses a strategy by selectivity and matching
// count, refills short approximate answers with the exact scan.
//
// Answers are internal hits in hit order, nearest first, at most k; L2
// distances are still squared here. Reads the index only; removed points
// never answer, and the counts that choose a strategy are of the others.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tavex-ann/construct/tavex_index.h"
#include "tavex-ann/search/hit.h"
#include "vector/filter.h"

namespace roz::tavex {

enum class SelectivityClass { Broad = 0, Medium = 1, Narrow = 2, ScanOnly = 3 };
enum class Strategy { ExactScan, BinaryCodes, Graph };

SelectivityClass classify_selectivity(const AnnBuildParams& params, std::uint64_t matching, std::uint64_t point_count);

// The strategy for `matching` points in `chosen` of `total` cells.
Strategy choose_strategy(const AnnBuildParams& params, SelectivityClass selectivity, std::uint64_t matching,
                         std::uint64_t chosen, std::uint64_t total);

Result<std::vector<PointDistance>> search_points(const TavexIndex& index, std::span<const float> query,
                                                 std::uint64_t k, std::uint64_t ef,
                                                 std::span<const vector::FilterConstraint> constraints);

}  // namespace roz::tavex
