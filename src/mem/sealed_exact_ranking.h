// The exact ranking of an encrypted region, for a recall that finds no
// current sealed ANN cache: every live, unexpired atom of the requested
// kinds whose payload holds the filter, scored as the index scores where it
// scans exactly (a cosine zero vector or query has no distance), nearest
// first, then by id.
//
// The region is read in pages of about kStreamedPageBytes (by id, the kinds
// and expiry tested in SQL), each atom opened under its live key and let go
// again: of each ranked atom only what a lean pool needs is kept (its
// distance, importance, creation and expiry times and the keyword counts of
// its text). That is all the ranking holds, `ranked_atom_cost` bytes an
// atom, and it is charged to the request's work budget as it grows; the
// bytes it decrypts and drops are not. A region whose ranking does not fit
// is refused with the charge's ReadLimitExceeded, its `ranked_atoms` the
// count ranked by then.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "mem/engine.h"
#include "mem/keyword.h"
#include "mem/recall_query.h"

namespace roz::mem {

struct RankedSealedAtom {
  std::int64_t id = 0;
  std::optional<float> distance;
  float importance = 0.0f;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  KeywordCounts counts;
};

struct SealedRanking {
  std::vector<RankedSealedAtom> atoms;  // nearest first
  std::unordered_map<std::int64_t, std::size_t> at;  // id -> position
};

// The bytes one ranked atom holds.
std::uint64_t ranked_atom_cost(const RankedSealedAtom& atom);

Result<SealedRanking> rank_sealed_region(core::Database& database, sql::Connection& connection,
                                         const RegionHandle& handle, std::span<const float> query,
                                         const RecallQuery& request, const KeywordCounter& counter,
                                         const buffer::SharedCancelToken& token);

}  // namespace roz::mem
