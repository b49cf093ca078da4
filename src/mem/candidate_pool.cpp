#include "mem/candidate_pool.h"

#include "mem/read_limits.h"

namespace roz::mem {

std::vector<std::size_t> every_candidate(std::span<const RecallCandidate> pool) {
  std::vector<std::size_t> all(pool.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

std::uint64_t pooled_cost(const PooledCandidate& pooled) {
  const RecallCandidate& c = pooled.candidate;
  return sizeof(PooledCandidate) + pooled.counts.terms.size() * sizeof(KeywordCounts::Term) + c.kind.size() +
         c.text.size() + (c.payload.is_null() ? 0 : read_limits::json_cost(c.payload, UINT64_MAX));
}

Status charge_pooled(const PooledCandidate& pooled) {
  return read_limits::charge_bytes(ReadLimitKind::Materialization, pooled_cost(pooled));
}

Result<std::vector<RecallCandidate>> score_pool(std::vector<PooledCandidate> pool, std::size_t term_count,
                                                const buffer::SharedCancelToken& token) {
  std::vector<RecallCandidate> candidates;
  std::vector<KeywordCounts> counts;
  candidates.reserve(pool.size());
  counts.reserve(pool.size());
  for (PooledCandidate& pooled : pool) {
    candidates.push_back(std::move(pooled.candidate));
    counts.push_back(std::move(pooled.counts));
  }
  if (auto scored = score_counted_keywords(candidates, counts, term_count, token); !scored) {
    return std::unexpected(std::move(scored.error()));
  }
  return candidates;
}

std::vector<RecallCandidate> take_chosen(std::vector<RecallCandidate>& pool, std::span<const std::size_t> chosen) {
  std::vector<RecallCandidate> out;
  out.reserve(chosen.size());
  for (const std::size_t at : chosen) out.push_back(std::move(pool[at]));
  return out;
}

}  // namespace roz::mem
