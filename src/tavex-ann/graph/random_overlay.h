// The random overlay of the global graph: up to m_random / 2 rounds, each
// linking every point with its image under a uniformly random permutation of
// all points, in both directions (fixed points add nothing).
//
// The permutations come from one ChaCha12 word stream keyed from the build
// seed alone, so the same seed and point count always give the same edges.
// After the CSR conversion removes repeats, a point has at most m_random
// overlay neighbours.
#pragma once

#include <cstdint>

#include "tavex-ann/graph/graph_builder.h"

namespace roz::tavex {

void add_random_overlay(GraphBuilder& builder, std::uint64_t n, std::uint64_t m_random, std::uint64_t seed);

}  // namespace roz::tavex
