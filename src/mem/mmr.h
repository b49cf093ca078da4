// Maximal marginal relevance: picks k of a recall's ranked candidates so
// that each pick weighs its cosine similarity to the query (lambda) against
// its largest similarity to the picks before it (1 - lambda). Cosine
// regions only. The work is bounded before any region work starts: the
// candidate vectors to 16 MiB and the similarity products to 2^26.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "buffer/cancel_token.h"
#include "mem/memory_error.h"
#include "mem/sql_session.h"
#include "mem/stored_value.h"
#include "mem/metric.h"

namespace roz::mem {

inline constexpr std::uint64_t kMmrCandidateLimit = 4096;
inline constexpr std::uint64_t kMmrVectorBytesLimit = 16777216;
inline constexpr std::uint64_t kMmrComponentsLimit = 67108864;

// The engine's admission of an MMR recall of `fetch_k` candidates for `k`
// picks in a region of `dim` components.
Status check_mmr_work(Metric metric, std::uint64_t fetch_k, std::uint64_t k, std::uint64_t dim);
// The caller-side admission: lambda in [0, 1], fetch_k at most 4096.
Status check_mmr_request(float lambda_mult, std::uint64_t fetch_k);

// Cosine in 64 bits over the common prefix; 0.0 when either norm is 0.
// The token is tested every 1024 components.
Result<double> mmr_cosine(std::span<const float> a, std::span<const float> b, const buffer::SharedCancelToken& token);

// Indices of the picks in pick order, at most k of `vectors`.
Result<std::vector<std::size_t>> mmr_pick(std::span<const float> query, std::span<const std::vector<float>> vectors,
                                          std::uint64_t k, float lambda_mult, const buffer::SharedCancelToken& token);

}  // namespace roz::mem
