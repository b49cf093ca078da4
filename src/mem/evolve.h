// Evolve: recomputing one atom's managed `similar_to` links from a purely
// semantic recall over its own vector, recording its similarity policy so
// a re-embedding can rebuild the same links, and storing its importance
// recomputed from access count and age as the atom's score.
//
// The recall runs without the writer lock; the write (links, policy,
// score) is one transaction under the sealed span (encrypted regions) and
// the writer lock, taken in that order, and proves the source and every
// neighbour live again. Hand-made `similar_to` edges are left alone and not
// counted.
#pragma once

#include <cstdint>
#include <optional>

namespace roz::mem {

struct EvolveResult {
  std::uint64_t links_added = 0;
  float importance = 0.0f;
};

// (1 + ln(1 + access_count)) times a recency with a 30-day half-life, in
// f32; a future (or absent) creation time counts as age 0.
float evolved_importance(std::uint64_t access_count, std::optional<std::int64_t> created_at, std::int64_t now);

}  // namespace roz::mem
