// Candidates of an encrypted region, through its sealed ANN cache: windows
// of nearest atoms that grow (doubling, from max(fetch, 8k, 64)) until
// fetch = max(4096, 4k) live candidates are found or the index has no more
// to give. Each window drops atoms a live atom supersedes and atoms whose
// key is gone, takes the cached atoms' fields from the cache and opens
// only the others, and then proves that the atom table did not change
// since the ranking: a change fails the recall with a retry error rather
// than mixing two states of the region. While the region has no current
// cache, the recall's first window ranks the whole region by an exact scan
// and its later windows take more of that ranking, with the fields the
// scan opened. The operation span is held for the whole read, except for
// a recall's exact scan (see with_live_sealed_read).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mem/engine.h"
#include "mem/recall_query.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_span.h"

namespace roz::mem {

struct SealedWindow {
  std::vector<RecallCandidate> candidates;
  bool exhausted = false;  // the search gave fewer hits than the window
};

// `exact` holds the recall's exact ranking once a window made one.
Result<SealedWindow> sealed_window_candidates(Memory& memory, const RegionHandle& handle, const RecallQuery& query,
                                              std::span<const float> vector, sql::Connection& connection,
                                              std::uint64_t window, std::optional<ExactSealedRanking>& exact,
                                              const buffer::SharedCancelToken& token);

// At most `fetch` candidates, closest first, on a connection whose region
// row the caller has checked: windows start at max(fetch, 8k, 64) and
// double until `fetch` candidates are found or the index has no more. A
// region found gone is evicted through the span. `exact`, when given, is
// the region's exact ranking, made before the span was taken.
Result<std::vector<RecallCandidate>> sealed_ann_candidates(Memory& memory, std::string_view name,
                                                           const RegionHandle& handle, const RecallQuery& query,
                                                           std::span<const float> vector, sql::Connection& connection,
                                                           SealedSpan& span, std::uint64_t fetch,
                                                           const buffer::SharedCancelToken& token,
                                                           std::optional<ExactSealedRanking> exact = std::nullopt);

// The keyword-scored candidates of a recall, closest first.
Result<std::vector<RecallCandidate>> with_live_sealed_read(Memory& memory, std::string_view name,
                                                           const RegionHandle& handle, const RecallQuery& query,
                                                           std::span<const float> vector,
                                                           const buffer::SharedCancelToken& token);

}  // namespace roz::mem
