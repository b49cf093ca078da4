// Binary-code search: Hamming distances on the one-bit codes keep
// width * binary_oversample candidates, SQ8 distances keep width of those,
// exact distances order the rest. Without oversampling, or when the
// candidate budget would not narrow the matching set, the exact scan
// answers instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tavex-ann/construct/tavex_index.h"
#include "tavex-ann/search/hit.h"

namespace roz::tavex {

Result<std::vector<PointDistance>> binary_code_search(const TavexIndex& index, std::span<const float> query,
                                                      std::span<const std::uint64_t> cells, std::uint64_t matching,
                                                      std::uint64_t k, std::uint64_t width);

}  // namespace roz::tavex
