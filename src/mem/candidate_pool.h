// A recall's candidate pool while it is gathered and ranked.
//
// Ranking needs of a candidate its distance, importance, creation time and
// keyword counts; only the candidates it keeps (the k hits, or the whole
// pool for a reranker) need their kind, text and payload. So a pool is
// gathered lean: each atom's text is counted against the query's terms as
// it is read and let go, and the content of the chosen candidates is read
// again at the end, from the same state of the region. What the pool holds
// is then a few words per candidate, whatever the size of its atoms, and
// that is what it charges to the request's work budget (the scan read
// limit); the bytes a ranking reads and drops on the way are not charged.
//
// A pool gathered whole (with content) is the same pool: the counts, the
// scores and the order do not depend on how it was gathered.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mem/keyword.h"
#include "mem/recall_query.h"

namespace roz::mem {

struct PooledCandidate {
  RecallCandidate candidate;  // content empty unless gathered whole
  KeywordCounts counts;
};

// The positions, in a scored pool, of the candidates whose content a recall
// needs, in the order it wants them back.
using ChooseCandidates = std::function<std::vector<std::size_t>(std::span<const RecallCandidate>)>;

// Every position of the pool, in pool order (a reranker reads them all).
std::vector<std::size_t> every_candidate(std::span<const RecallCandidate> pool);

// The bytes one pooled candidate holds, charged to the scan read limit.
std::uint64_t pooled_cost(const PooledCandidate& pooled);
// `pooled_cost` charged to the innermost scan scope.
Status charge_pooled(const PooledCandidate& pooled);

// The candidates in pool order with their keyword scores set from the
// counts (the pool is the corpus); only a set token fails it.
Result<std::vector<RecallCandidate>> score_pool(std::vector<PooledCandidate> pool, std::size_t term_count,
                                                const buffer::SharedCancelToken& token);

// Moves the chosen candidates out of the pool, in the chosen order; the
// rest are wiped with the pool.
std::vector<RecallCandidate> take_chosen(std::vector<RecallCandidate>& pool, std::span<const std::size_t> chosen);

}  // namespace roz::mem
