// Eviction: forgetting by rule instead of by id. A policy selects atoms of
// one attached region, which are then deleted with everything keyed by
// them; in an encrypted region their per-atom keys are erased first, as
// forget does, but no receipt is kept. Immutable atoms are never selected,
// except by PurgeRegion, which wipes the whole region.
//
// Recency comes from two places: the atom rows' `accessed_at` and
// `access_count`, which the engine's access statistics are flushed into
// (in batches as recall runs, and at every eviction and when the engine
// closes), and the accesses recorded since the last flush. Selection
// merges both, so `stale` and `lru` mean the same before and after a
// restart.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "mem/access_log.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"

namespace roz::mem {

struct EvictStale {
  std::int64_t older_than_micros = 0;
};
struct EvictLru {
  float keep_fraction = 1.0f;
};
struct EvictExpired {};
struct EvictLowImportance {
  float importance_threshold = 0.0f;
  float confidence_threshold = 0.0f;
};
struct EvictPurgeRegion {};
struct EvictPredicateMatch {
  JsonValue predicate;
};

// In variant order: stale, lru, expired, low_importance, purge_region,
// predicate_match.
using EvictionPolicy =
    std::variant<EvictStale, EvictLru, EvictExpired, EvictLowImportance, EvictPurgeRegion, EvictPredicateMatch>;

// The checks made before the region is resolved or any lock taken.
Status validate_eviction_policy(const EvictionPolicy& policy);

// The sort element of lru: older access first, then fewer accesses, then
// the lower id.
struct LruCandidate {
  std::int64_t accessed_at = 0;
  std::uint32_t access_count = 0;
  std::int64_t id = 0;
  friend auto operator<=>(const LruCandidate&, const LruCandidate&) = default;
};

// floor(count * (1 - keep)) in 32-bit floating point, as a count.
std::int64_t lru_eviction_count(std::int64_t evictable, float keep_fraction);
// The first `evict` candidates in recency order, their ids in that order.
std::vector<std::int64_t> lru_victims(std::vector<LruCandidate> candidates, std::int64_t evict);

}  // namespace roz::mem
