#include "mem/recall.h"

#include <algorithm>
#include <unordered_set>

#include "mem/candidate_pool.h"
#include "mem/candidates.h"
#include "mem/count.h"
#include "mem/fusion.h"
#include "mem/graph_hits.h"
#include "mem/keyword.h"
#include "mem/mmr.h"
#include "mem/mmr_select.h"
#include "mem/read_limits.h"
#include "mem/remember.h"
#include "mem/sealed_recall.h"

namespace roz::mem {
namespace {

std::unexpected<MemoryError> interrupted() { return std::unexpected(MemoryError::interrupted()); }

// Recorded in memory at once; written into the atom rows once a batch of
// atoms is pending (a failed write keeps them pending for the next flush).
Result<std::vector<ProtectedHit>> record_access(Memory& memory, const RegionHandle& handle,
                                                std::vector<ProtectedHit> hits, bool record,
                                                const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return interrupted();
  if (!record) return hits;
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const ProtectedHit& hit : hits) ids.push_back(hit->id);
  const std::size_t pending =
      memory.access_log().record(handle.region_id, handle.atom_table, handle.encrypted(), ids, now_micros());
  if (pending >= kAccessFlushBatch) (void)memory.flush_access_stats();
  if (buffer::is_cancelled(token)) return interrupted();
  return hits;
}

}  // namespace

FusedOrder fused_order(std::span<const RecallCandidate> candidates, const FusionWeights& weights,
                       std::int64_t now_micros, std::uint64_t k) {
  FusedOrder out;
  if (candidates.empty()) return out;
  const std::vector<float> scores = fuse_scores(candidates, weights, now_micros);
  // Every candidate has a relevance, so that rule of the order is moot.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const bool semantic = weights.semantic > 0.0f;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (scores[a] > scores[b] || scores[b] > scores[a]) return scores[a] > scores[b];
    const RecallCandidate& x = candidates[a];
    const RecallCandidate& y = candidates[b];
    if (semantic && x.distance.has_value() != y.distance.has_value()) return x.distance.has_value();
    return x.id < y.id;
  });
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
  order.resize(kept);
  out.scores.reserve(kept);
  for (const std::size_t at : order) out.scores.push_back(scores[at]);
  out.positions = std::move(order);
  return out;
}

std::vector<ProtectedHit> fuse_and_rank(std::vector<RecallCandidate> candidates, const FusionWeights& weights,
                                        std::int64_t now_micros, std::uint64_t k) {
  // Positions are sorted, not the candidates: moving a candidate wipes its
  // target, and only the first k become hits (the rest are wiped with the
  // list).
  const FusedOrder order = fused_order(candidates, weights, now_micros, k);
  std::vector<ProtectedHit> hits;
  hits.reserve(order.positions.size());
  for (std::size_t i = 0; i < order.positions.size(); ++i) {
    hits.emplace_back(hit_from_candidate(std::move(candidates[order.positions[i]]), order.scores[i]));
  }
  return hits;
}

Result<std::vector<AtomHit>> release_hits(std::vector<ProtectedHit> hits) {
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const ProtectedHit& hit = hits[i];
    if (auto charged = read_limits::charge_hit(ReadLimitKind::Result, hit->kind.size(), hit->text.size(), &hit->payload);
        !charged) {
      std::vector<std::int64_t> answer;
      answer.reserve(hits.size());
      for (const ProtectedHit& each : hits) answer.push_back(each->id);
      // `hits` is wiped on the way out.
      return std::unexpected(read_limits::left_out_of_answer(std::move(charged.error()), answer, i));
    }
  }
  std::vector<AtomHit> out;
  out.reserve(hits.size());
  for (ProtectedHit& hit : hits) out.push_back(hit.release());
  return out;
}

Result<std::vector<float>> embed_query(Embedder& embedder, const std::string& text,
                                       const buffer::SharedCancelToken& token) {
  const std::string texts[] = {text};
  auto vectors = embedder.embed_queries_with_cancel(texts, token);
  if (!vectors) return std::unexpected(model_call_failure(std::move(vectors.error()), token));
  if (vectors->empty()) return std::unexpected(MemoryError::invalid("embedder returned no vector"));
  return std::move(vectors->front());
}

Result<std::vector<AtomHit>> Memory::recall(std::string_view region, RecallQuery query) {
  const buffer::SharedCancelToken token = database_->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  auto hits = recall_protected(region, std::move(query), true, true, std::nullopt, token);
  if (!hits) return std::unexpected(std::move(hits.error()));
  return release_hits(std::move(*hits));
}

Result<std::vector<ProtectedHit>> Memory::recall_protected(std::string_view region, RecallQuery query,
                                                           bool use_reranker, bool record, std::optional<MmrRequest> mmr,
                                                           const buffer::SharedCancelToken& token) {
  const std::string name = normalize_region_name(region);
  auto handle = attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (query.k == 0) return std::vector<ProtectedHit>();
  if (mmr) {
    if (auto admitted = check_mmr_work(handle->metric, query.k, mmr->k, handle->dim); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
  }
  auto pin = revalidate_region(*this, name, *handle, token);
  if (!pin) return std::unexpected(std::move(pin.error()));
  if (auto weights = validate_weights(query.weights); !weights) return std::unexpected(std::move(weights.error()));
  std::optional<AttachedReranker> reranker;
  if (use_reranker) {
    reranker = reranker_->get();
    if (reranker) {
      if (auto rrf = check_rrf_constant(reranker->strategy); !rrf) return std::unexpected(std::move(rrf.error()));
    }
  }

  std::vector<float> vector;
  if (query.embedding) {
    vector = *query.embedding;
  } else if (query.text) {
    if (buffer::is_cancelled(token)) return interrupted();
    auto embedded = embed_query(*handle->embedder, *query.text, token);
    if (!embedded) return std::unexpected(std::move(embedded.error()));
    vector = std::move(*embedded);
    if (buffer::is_cancelled(token)) return interrupted();
  } else {
    return std::unexpected(MemoryError::invalid("recall requires either text or embedding"));
  }
  if (auto valid = validate_embedding(name, handle->dim, vector, "query", query.embedding ? "the query embedding" : "");
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }

  // Only the candidates the ranking keeps are read whole: the k best by
  // fused score, or every one when the reranker is to read them.
  const std::int64_t now = query.as_of_micros ? *query.as_of_micros : now_micros();
  const bool rerank = reranker.has_value() && query.text.has_value();
  const QueryTerms terms = query_terms(query.text ? query.text : std::optional<std::string>(std::string()));
  std::vector<float> chosen_scores;
  const ChooseCandidates choose = [&](std::span<const RecallCandidate> pool) {
    if (rerank) return every_candidate(pool);
    FusedOrder order = fused_order(pool, query.weights, now, query.k);
    chosen_scores = std::move(order.scores);
    return std::move(order.positions);
  };
  auto gathered = handle->encrypted() ? gather_sealed_candidates(*this, name, *handle, query, vector, terms, choose, token)
                                      : gather_plaintext_candidates(*this, name, *handle, query, vector, terms, choose, token);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  std::vector<RecallCandidate> candidates = std::move(*gathered);
  if (buffer::is_cancelled(token)) return interrupted();

  std::vector<ProtectedHit> hits;
  if (!rerank) {
    hits.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size() && i < chosen_scores.size(); ++i) {
      hits.emplace_back(hit_from_candidate(std::move(candidates[i]), chosen_scores[i]));
    }
  } else {
    if (buffer::is_cancelled(token)) return interrupted();
    auto pins = pin_candidates(*this, name, *handle, candidates);
    if (!pins) return std::unexpected(std::move(pins.error()));
    if (buffer::is_cancelled(token)) return interrupted();
    RerankRequest request{reranker->strategy, *query.text, query.k, token, query.weights, now};
    auto reranked = rerank_candidates(*reranker->reranker, request, std::move(candidates));
    if (buffer::is_cancelled(token)) return interrupted();
    if (!reranked) return std::unexpected(model_call_failure(std::move(reranked.error()), token));
    hits = std::move(*reranked);
  }
  if (buffer::is_cancelled(token)) return interrupted();

  if (mmr) {
    auto selected = select_mmr(*this, name, *handle, std::move(hits), mmr->lambda_mult, vector, mmr->k, token);
    if (!selected) return std::unexpected(std::move(selected.error()));
    hits = std::move(*selected);
  }
  if (query.graph_expand) {
    std::vector<std::int64_t> seeds;
    seeds.reserve(hits.size());
    for (const ProtectedHit& hit : hits) seeds.push_back(hit->id);
    GraphHitRequest request{query.kinds, query.payload_filter ? &*query.payload_filter : nullptr, seeds,
                            &*query.graph_expand, token};
    auto neighbours = materialize_graph_hits(*this, name, *handle, request);
    if (!neighbours) return std::unexpected(std::move(neighbours.error()));
    if (buffer::is_cancelled(token)) return interrupted();
    const std::unordered_set<std::int64_t> known(seeds.begin(), seeds.end());
    for (ProtectedHit& neighbour : *neighbours) {
      if (known.contains(neighbour->id)) continue;  // wiped with the list
      hits.push_back(std::move(neighbour));
    }
  }
  return record_access(*this, *handle, std::move(hits), record, token);
}

void Memory::set_reranker(std::shared_ptr<Reranker> reranker, RerankStrategy strategy) {
  reranker_->set(std::move(reranker), strategy);
}

void Memory::clear_reranker() { reranker_->clear(); }

Status preflight_mmr(Memory& memory, std::string_view region, std::uint64_t k, std::uint64_t fetch_k,
                     float lambda_mult) {
  const buffer::SharedCancelToken token = memory.database()->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto admitted = check_mmr_request(lambda_mult, fetch_k); !admitted) return admitted;
  if (k == 0 || fetch_k == 0) return {};
  const std::string name = normalize_region_name(region);
  auto handle = memory.attached_region(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto work = check_mmr_work(handle->metric, fetch_k, k, handle->dim); !work) return work;
  auto pin = revalidate_region(memory, name, *handle, token);
  if (!pin) return std::unexpected(std::move(pin.error()));
  return {};
}

Result<std::vector<AtomHit>> recall_mmr(Memory& memory, std::string_view region, RecallQuery query,
                                        MmrRequest request) {
  const buffer::SharedCancelToken token = memory.database()->cancel_token();
  if (buffer::is_cancelled(token)) return interrupted();
  if (auto admitted = check_mmr_request(request.lambda_mult, query.k); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  if (query.graph_expand) return std::unexpected(MemoryError::invalid("MMR recall does not support graph expansion"));
  if (request.k == 0 || query.k == 0) return std::vector<AtomHit>();
  auto hits = memory.recall_protected(region, std::move(query), true, true, request, token);
  if (!hits) return std::unexpected(std::move(hits.error()));
  return release_hits(std::move(*hits));
}

}  // namespace roz::mem
