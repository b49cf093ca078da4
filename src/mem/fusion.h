// Score fusion: one score per recall candidate from four signals, each
// scaled over the candidate pool. Semantic is the distance min-max scaled
// (nearest 1, farthest 0), keyword the score over the pool's largest,
// importance min-max scaled, recency an exponential decay with a 30-day
// half-life from the reference time. All arithmetic is 32-bit in a fixed
// order, so the same pool always gives the same scores. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mem/recall_query.h"

namespace roz::mem {

// Entry i is the fused score of candidate i; an empty pool gives none.
std::vector<float> fuse_scores(std::span<const RecallCandidate> candidates, const FusionWeights& weights,
                               std::int64_t now_micros);

// The recency signal of one atom: 1 at age 0, 0.5 at 30 days.
float recency_signal(std::int64_t now_micros, std::int64_t created_at);

// 0-based positions in descending score order; equal or unordered scores
// keep index order, so no two entries share a position.
std::vector<std::uint64_t> rank_positions(std::span<const float> scores);

}  // namespace roz::mem
