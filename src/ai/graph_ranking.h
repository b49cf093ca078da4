// Ranking of graph atoms by the "score" of their payload, best first: the
// discovery search's elites and the host's top_scored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/belief_graph.h"

namespace roz::ai {

struct ScoredAtom {
  AtomId id = 0;
  std::string text;
  double score = 0.0;
  friend bool operator==(const ScoredAtom&, const ScoredAtom&) = default;
};

// Atoms of one kind read whole for ranking.
inline constexpr std::uint64_t kRankedKindLimit = 1'000'000;

// The payload's numeric "score"; 0.0 when absent, not a number or not finite.
double payload_score(const sql::json::JsonValue& payload);

// `atoms` in kind order, oldest first within a kind. Sorted by the IEEE-754
// total order, highest first; the sort is stable, so equal scores keep that
// order. At most k are kept.
std::vector<ScoredAtom> rank_scored(const std::vector<GraphAtom>& atoms, std::uint64_t k);

}  // namespace roz::ai
