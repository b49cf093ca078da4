#include "mem/rerank.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "mem/fusion.h"

namespace roz::mem {

Result<RerankStrategy> parse_rerank_strategy(std::string_view name, double rrf_k) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "replace") return RerankStrategy::replace();
  if (lower == "rrf") {
    const float k = static_cast<float>(rrf_k);
    if (!std::isfinite(k) || !(k > 0.0f)) {
      return std::unexpected(MemoryError::invalid("rrf_k must be finite and greater than zero"));
    }
    return RerankStrategy::rrf(k);
  }
  return std::unexpected(MemoryError::invalid("unknown rerank strategy '" + std::string(name) + "' (replace|rrf)"));
}

Status check_rrf_constant(const RerankStrategy& strategy) {
  if (strategy.kind != RerankStrategy::Kind::Rrf) return {};
  const float k = strategy.rrf_k;
  if (!std::isfinite(k) || !(k > 0.0f)) {
    return std::unexpected(MemoryError::invalid("reranker RRF constant must be finite and greater than zero"));
  }
  const float r = 1.0f / k;
  if (std::isinf(r) || std::isinf(r + r)) {
    return std::unexpected(
        MemoryError::invalid("reranker RRF constant exceeds the finite score range for 2 contributing rankings"));
  }
  return {};
}

void RerankerSlot::set(std::shared_ptr<Reranker> reranker, RerankStrategy strategy) {
  std::optional<AttachedReranker> next = AttachedReranker{std::move(reranker), strategy};
  {
    std::unique_lock lock(mu_);
    slot_.swap(next);
  }
  // `next` now holds the previous model, released here outside the lock.
}

void RerankerSlot::clear() {
  std::optional<AttachedReranker> previous;
  {
    std::unique_lock lock(mu_);
    slot_.swap(previous);
  }
}

std::optional<AttachedReranker> RerankerSlot::get() const {
  std::shared_lock lock(mu_);
  return slot_;
}

std::expected<std::vector<ProtectedHit>, EmbedError> rerank_candidates(Reranker& reranker, const RerankRequest& request,
                                                                       std::vector<RecallCandidate> candidates) {
  std::vector<ProtectedHit> hits;
  if (candidates.empty()) return hits;
  std::vector<float> fused;
  if (candidates.size() > kRerankPassageLimit) {
    const std::vector<float> all = fuse_scores(candidates, request.weights, request.now_micros);
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return all[a] > all[b]; });
    order.resize(kRerankPassageLimit);
    std::sort(order.begin(), order.end());
    std::vector<RecallCandidate> kept;
    kept.reserve(order.size());
    fused.reserve(order.size());
    for (const std::size_t i : order) {
      kept.push_back(std::move(candidates[i]));
      fused.push_back(all[i]);
    }
    candidates = std::move(kept);  // the rest are wiped with the old list
  }
  std::vector<std::string_view> passages;
  passages.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) passages.push_back(c.text);
  auto scores = reranker.rerank_with_cancel(request.query, passages, request.token);
  if (!scores) return std::unexpected(std::move(scores.error()));
  if (scores->size() != passages.size()) {
    return std::unexpected(EmbedError::backend("reranker returned " + std::to_string(scores->size()) +
                                               " scores for " + std::to_string(passages.size()) + " passages"));
  }
  for (std::size_t i = 0; i < scores->size(); ++i) {
    if (!std::isfinite((*scores)[i])) {
      return std::unexpected(
          EmbedError::backend("reranker returned a non-finite score for passage " + std::to_string(i)));
    }
  }
  std::vector<float> final_scores = *scores;
  if (request.strategy.kind == RerankStrategy::Kind::Rrf) {
    if (fused.empty()) fused = fuse_scores(candidates, request.weights, request.now_micros);
    const std::vector<std::uint64_t> fr = rank_positions(fused);
    const std::vector<std::uint64_t> rr = rank_positions(*scores);
    const float k = request.strategy.rrf_k;
    for (std::size_t i = 0; i < final_scores.size(); ++i) {
      final_scores[i] = 1.0f / (k + static_cast<float>(fr[i])) + 1.0f / (k + static_cast<float>(rr[i]));
    }
  }
  hits.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    hits.emplace_back(hit_from_candidate(std::move(candidates[i]), final_scores[i]));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const ProtectedHit& a, const ProtectedHit& b) {
    if (a->relevance.has_value() != b->relevance.has_value()) return a->relevance.has_value();
    if (a->relevance && (*a->relevance > *b->relevance || *b->relevance > *a->relevance)) {
      return *a->relevance > *b->relevance;
    }
    return a->id < b->id;
  });
  if (hits.size() > request.k) hits.resize(static_cast<std::size_t>(request.k));
  return hits;
}

}  // namespace roz::mem
