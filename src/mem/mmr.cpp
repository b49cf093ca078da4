#include "mem/mmr.h"

#include <algorithm>
#include <cmath>

namespace roz::mem {
namespace {

std::unexpected<MemoryError> work_limit(std::string_view what, std::uint64_t limit) {
  return failure(MemoryError::WorkLimitExceeded{limit, std::string(what)});
}

}  // namespace

Status check_mmr_work(Metric metric, std::uint64_t fetch_k, std::uint64_t k, std::uint64_t dim) {
  if (metric != Metric::Cosine) return std::unexpected(MemoryError::invalid("MMR recall currently requires a cosine region"));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(fetch_k, dim, &bytes) || __builtin_mul_overflow(bytes, std::uint64_t{4}, &bytes)) {
    return std::unexpected(MemoryError::invalid("MMR candidate-vector size overflow"));
  }
  if (bytes > kMmrVectorBytesLimit) return work_limit("MMR candidate-vector bytes", kMmrVectorBytesLimit);
  const std::uint64_t m = std::min(fetch_k, k);
  std::uint64_t components = 0;
  if (__builtin_mul_overflow(fetch_k, m, &components) || __builtin_mul_overflow(components, dim, &components)) {
    return std::unexpected(MemoryError::invalid("MMR similarity work overflow"));
  }
  if (components > kMmrComponentsLimit) return work_limit("MMR similarity components", kMmrComponentsLimit);
  return {};
}

Status check_mmr_request(float lambda_mult, std::uint64_t fetch_k) {
  if (!std::isfinite(lambda_mult) || lambda_mult < 0.0f || lambda_mult > 1.0f) {
    return std::unexpected(MemoryError::invalid("MMR lambda must be finite and between 0 and 1"));
  }
  if (fetch_k > kMmrCandidateLimit) return work_limit("MMR candidate count", kMmrCandidateLimit);
  return {};
}

Result<double> mmr_cosine(std::span<const float> a, std::span<const float> b, const buffer::SharedCancelToken& token) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0.0;
  double aa = 0.0;
  double bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (token && i % 1024 == 0 && token->is_set()) return std::unexpected(MemoryError::interrupted());
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    aa += x * x;
    bb += y * y;
  }
  const double denominator = std::sqrt(aa) * std::sqrt(bb);
  return denominator == 0.0 ? 0.0 : dot / denominator;
}

Result<std::vector<std::size_t>> mmr_pick(std::span<const float> query, std::span<const std::vector<float>> vectors,
                                          std::uint64_t k, float lambda_mult, const buffer::SharedCancelToken& token) {
  std::vector<std::size_t> picks;
  const std::size_t n = vectors.size();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  if (want == 0) return picks;
  std::vector<double> relevance(n);
  std::size_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = mmr_cosine(query, vectors[i], token);
    if (!r) return std::unexpected(std::move(r.error()));
    relevance[i] = *r;
    if (relevance[i] > relevance[first]) first = i;
  }
  std::vector<bool> selected(n, false);
  selected[first] = true;
  picks.push_back(first);
  if (want == 1) return picks;
  std::vector<double> max_similarity(n);
  for (std::size_t j = 0; j < n; ++j) {
    auto s = mmr_cosine(vectors[first], vectors[j], token);
    if (!s) return std::unexpected(std::move(s.error()));
    max_similarity[j] = *s;
  }
  const double lambda = lambda_mult;
  const double diversity = 1.0 - lambda;
  while (picks.size() < want) {
    if (buffer::is_cancelled(token)) return std::unexpected(MemoryError::interrupted());
    std::size_t best = n;
    double best_score = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      if (selected[j]) continue;
      const double score = lambda * relevance[j] - diversity * max_similarity[j];
      if (best == n || score > best_score) {
        best = j;
        best_score = score;
      }
    }
    selected[best] = true;
    picks.push_back(best);
    if (picks.size() == want) break;
    for (std::size_t j = 0; j < n; ++j) {
      if (selected[j]) continue;
      auto s = mmr_cosine(vectors[j], vectors[best], token);
      if (!s) return std::unexpected(std::move(s.error()));
      max_similarity[j] = std::max(max_similarity[j], *s);
    }
  }
  return picks;
}

}  // namespace roz::mem
