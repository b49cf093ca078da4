// The similarity edge web: `similar_to` edges from a policy source to its
// nearest live neighbours, which the engine manages and rewrites.
//
// A pair (s, d) in `memory_similarity_edges` marks the edge (s, d,
// similar_to) as managed; a `similar_to` edge without a pair was linked by a
// caller and is never changed, counted or deleted here. Recomputing a source
// runs inside the caller's write transaction: it deletes every managed edge
// of the source and writes the new set in ascending destination order,
// skipping a destination a caller already linked by hand (that neighbour
// still uses its slot). The source and every destination are proved live in
// the same transaction, since the neighbours were chosen before it began.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mem/engine.h"
#include "mem/recall_query.h"

namespace roz::mem {

struct SimilarityEdgeTarget {
  std::int64_t dst_id = 0;
  float weight = 0.0f;
  std::optional<sql::json::JsonValue> evidence;
};

struct SimilarityLinkCounts {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
};

// A live source atom's vector, its access count (a stored negative count
// reads as 0) and its creation time.
struct SimilaritySource {
  std::vector<float> embedding;
  std::uint64_t access_count = 0;
  std::optional<std::int64_t> created_at;
};

// Inside the caller's write transaction; never begins, commits or rolls
// back. The destinations must be distinct.
Result<SimilarityLinkCounts> recompute_similarity_edges(Memory& memory, sql::Connection& connection,
                                                        std::string_view name, const RegionHandle& handle,
                                                        std::int64_t src_id, std::span<const SimilarityEdgeTarget> targets,
                                                        const buffer::SharedCancelToken& token, bool allow_repair);

// AtomNotLive when the atom is not a live atom of the region.
Result<SimilaritySource> load_similarity_source(Memory& memory, sql::Connection& connection, std::string_view name,
                                                const RegionHandle& handle, std::int64_t atom_id);

// The hits in order, without the source itself, hits without a distance and
// hits farther than `max_distance` (or not comparable with it); at most
// `neighbors` of them, weighted 1 / (1 + max(distance, 0)).
std::vector<SimilarityEdgeTarget> similarity_edge_targets(std::span<const ProtectedHit> hits, std::int64_t src_id,
                                                      std::uint64_t neighbors, float max_distance);

// A plaintext region's nearest live candidates of the request (its kinds,
// expiry and supersession; no payload filter), nearest first, equal
// distances by ascending id, at most k.
Result<std::vector<RecallCandidate>> query_similarity_candidates(const RegionHandle& handle, const RecallQuery& query,
                                                                 std::span<const float> vector,
                                                                 sql::Connection& connection,
                                                                 const buffer::SharedCancelToken& token);

}  // namespace roz::mem
