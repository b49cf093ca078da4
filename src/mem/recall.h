// The recall pipeline: a `RecallQuery` against one region becomes an
// ordered list of hits, through these stages in this order: region
// resolution, the k = 0 shortcut, the MMR work limits, re-validation
// (the region stays pinned to the end), weight and reranker checks, the
// query vector, candidates with keyword scores, ranking by fusion or by
// the reranker, MMR, graph expansion, the access log, and finally the
// release of the hits against the caller's result read limit.
//
// No engine lock is held while the embedder or the reranker runs. Every
// candidate and unreleased hit is wiped on every path out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mem/engine.h"
#include "mem/recall_query.h"

namespace roz::mem {

// The first k positions of the candidates by fused score, best first:
// relevance descending; with a positive semantic weight a candidate with a
// distance first; then ascending id. Each with its score.
struct FusedOrder {
  std::vector<std::size_t> positions;
  std::vector<float> scores;
};
FusedOrder fused_order(std::span<const RecallCandidate> candidates, const FusionWeights& weights,
                       std::int64_t now_micros, std::uint64_t k);

// The hits of `fused_order`, at most k.
std::vector<ProtectedHit> fuse_and_rank(std::vector<RecallCandidate> candidates, const FusionWeights& weights,
                                        std::int64_t now_micros, std::uint64_t k);

// Each hit charged to the result read limit in order; the first refusal
// wipes them all (charges already made stay made).
Result<std::vector<AtomHit>> release_hits(std::vector<ProtectedHit> hits);

Result<std::vector<float>> embed_query(Embedder& embedder, const std::string& text,
                                       const buffer::SharedCancelToken& token);

// The caller-side MMR admission and the engine-side limits, without
// embedding or reading atoms.
Status preflight_mmr(Memory& memory, std::string_view region, std::uint64_t k, std::uint64_t fetch_k,
                     float lambda_mult);
// `query.k` is the candidate count (fetch_k).
Result<std::vector<AtomHit>> recall_mmr(Memory& memory, std::string_view region, RecallQuery query,
                                        MmrRequest request);

}  // namespace roz::mem
