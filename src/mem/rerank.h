// Reranking: the engine's one reranker slot and the procedure that lets an
// attached model reorder a recall's candidates.
//
// At most 256 candidates reach the model; with more, the 256 best fused
// scores are kept (in their input order). The model's scores become the
// relevance outright (`Replace`) or are fused with the fused-score ranking
// by reciprocal ranks (`Rrf`, 1/(k + rank) from each). Hits are then
// ordered by relevance, ties by ascending id, and cut to the recall's k.
//
// The slot holds a shared reference behind a reader-writer lock that is
// held only to copy or swap it: a recall copies the reference and runs the
// model without the lock, and a replaced model is released outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "mem/recall_query.h"
#include "mem/reranker.h"

namespace roz::mem {

struct RerankStrategy {
  enum class Kind : std::uint8_t { Replace, Rrf };
  Kind kind = Kind::Rrf;
  float rrf_k = 20.0f;  // Rrf only

  static RerankStrategy replace() { return {Kind::Replace, 0.0f}; }
  static RerankStrategy rrf(float k) { return {Kind::Rrf, k}; }
};

// Names compared after ASCII lower-casing; "rrf" needs a finite k > 0,
// "replace" ignores it.
Result<RerankStrategy> parse_rerank_strategy(std::string_view name, double rrf_k);

// The recall-time check of the RRF constant (nothing to check for Replace).
Status check_rrf_constant(const RerankStrategy& strategy);

struct AttachedReranker {
  std::shared_ptr<Reranker> reranker;
  RerankStrategy strategy;
};

class RerankerSlot {
 public:
  void set(std::shared_ptr<Reranker> reranker, RerankStrategy strategy);
  void clear();
  std::optional<AttachedReranker> get() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<AttachedReranker> slot_;
};

struct RerankRequest {
  RerankStrategy strategy;
  std::string_view query;
  std::uint64_t k = 0;
  buffer::SharedCancelToken token;
  FusionWeights weights;
  std::int64_t now_micros = 0;
};

inline constexpr std::size_t kRerankPassageLimit = 256;

// The candidates are consumed; an error is the model's or a refusal of
// its answer, as an EmbedError.
std::expected<std::vector<ProtectedHit>, EmbedError> rerank_candidates(Reranker& reranker, const RerankRequest& request,
                                                                       std::vector<RecallCandidate> candidates);

}  // namespace roz::mem
