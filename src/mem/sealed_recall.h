// Candidates of an encrypted region, through its sealed ANN cache: windows
// of nearest atoms that grow (doubling, from max(fetch, 8k, 64)) until
// fetch = max(4096, 4k) live candidates are found or the index has no more
// to give. Each window drops atoms a live atom supersedes and atoms whose
// key is gone, takes the cached atoms' fields from the cache and opens
// only the others, and then proves that the atom table did not change
// since the ranking: a change fails the recall with a retry error rather
// than mixing two states of the region. While the region has no current
// cache, the region is ranked by an exact scan (sealed_exact_ranking.h)
// and the windows take that ranking.
//
// The pool is lean (candidate_pool.h): a window keeps of each candidate
// its ranking fields and keyword counts, not its content; the chosen
// candidates' content is copied from the cache the windows searched, or
// opened again, at the end. The operation span is held from the first
// window to that last read, the exact scan excepted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mem/candidate_pool.h"
#include "mem/engine.h"
#include "mem/keyword.h"
#include "mem/recall_query.h"
#include "mem/sealed_ann_cache.h"
#include "mem/sealed_exact_ranking.h"
#include "mem/sealed_span.h"

namespace roz::mem {

struct SealedWindow {
  std::vector<PooledCandidate> candidates;  // without content
  bool exhausted = false;  // the search gave fewer hits than the window
  std::optional<AtomTableVersion> cached_at;  // the cache searched, if one was
};

// One window of a lean pool: through the current cache, or `exact`, the
// region's exact ranking, made by the first window that finds no cache.
Result<SealedWindow> sealed_window_candidates(Memory& memory, const RegionHandle& handle, const RecallQuery& query,
                                              std::span<const float> vector, const KeywordCounter& counter,
                                              sql::Connection& connection, std::uint64_t window,
                                              std::optional<SealedRanking>& exact,
                                              const buffer::SharedCancelToken& token);

struct SealedPool {
  std::vector<PooledCandidate> candidates;  // closest first, without content
  std::optional<AtomTableVersion> cached_at;
};

// At most `fetch` candidates, closest first, on a connection whose region
// row the caller has checked: windows start at max(fetch, 8k, 64) and
// double until `fetch` candidates are found or the index has no more. A
// region found gone is evicted through the span. `exact`, when given, is
// the region's exact ranking, made before the span was taken.
Result<SealedPool> sealed_pool(Memory& memory, std::string_view name, const RegionHandle& handle,
                               const RecallQuery& query, std::span<const float> vector, const KeywordCounter& counter,
                               sql::Connection& connection, SealedSpan& span, std::uint64_t fetch,
                               std::optional<SealedRanking>& exact, const buffer::SharedCancelToken& token);

// `sealed_pool` with the content of every candidate, unscored (evolve).
Result<std::vector<RecallCandidate>> sealed_ann_candidates(Memory& memory, std::string_view name,
                                                           const RegionHandle& handle, const RecallQuery& query,
                                                           std::span<const float> vector, sql::Connection& connection,
                                                           SealedSpan& span, std::uint64_t fetch,
                                                           const buffer::SharedCancelToken& token);

// The pool of an encrypted region, keyword-scored, and of it the chosen
// candidates with their content, in the chosen order. Without a current
// cache the region is ranked exactly before the operation span is taken.
Result<std::vector<RecallCandidate>> gather_sealed_candidates(Memory& memory, std::string_view name,
                                                              const RegionHandle& handle, const RecallQuery& query,
                                                              std::span<const float> vector, const QueryTerms& terms,
                                                              const ChooseCandidates& choose,
                                                              const buffer::SharedCancelToken& token);

}  // namespace roz::mem
