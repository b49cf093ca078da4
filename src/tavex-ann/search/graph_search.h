// Graph beam search over the proximity graph with SQ8 distances.
//
// The walk compares the query with the points' one-byte codes, keeps a beam
// of the best candidates and re-ranks the survivors (at most `width`) with
// exact distances. Per-cell mode searches every chosen cell separately from
// its medoid and never leaves the cell; cross-cell mode (for settings that
// build a global graph) walks all edges and admits points of cells outside
// the filter only as bridges, never as results. Reads the index only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tavex-ann/construct/tavex_index.h"
#include "tavex-ann/search/hit.h"

namespace roz::tavex {

// The order key of the squared distance between the query and a point's
// SQ8 reconstruction.
std::uint32_t sq8_distance(const TavexIndex& index, std::span<const float> query, std::uint32_t point);

std::vector<PointDistance> graph_search(const TavexIndex& index, std::span<const float> query,
                                        std::span<const std::uint64_t> cells, std::uint64_t k, std::uint64_t width);

}  // namespace roz::tavex
