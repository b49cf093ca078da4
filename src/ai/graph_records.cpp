#include "ai/graph_records.h"

#include "ai/budget.h"
#include "ai/payload_fields.h"
#include "llm/json_fields.h"
#include "mem/text_format.h"

namespace roz::ai {

GraphResult<AtomId> add_candidate(const BeliefGraph& graph, std::string_view artifact, double score) {
  mem::AtomInput atom = record_draft("candidate", artifact, llm::make_object({{"score", json_double(score)}}));
  atom.score = static_cast<float>(score);
  return graph.remember(atom);
}

GraphResult<AtomId> add_verified_artifact(const BeliefGraph& graph, AtomId candidate, ArtifactKind kind,
                                          const Attestation& attestation, double score) {
  auto source = graph.fetch_one(candidate);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return graph_failure(GraphError::CandidateNotFound{error_id(candidate)});
  const sql::json::JsonValue payload = llm::make_object({
      {"score", json_double(score)},
      {"checker_id", llm::text(attestation.checker_id)},
      {"checker_version", llm::text(attestation.checker_version)},
      {"checked_at_micros", llm::unsigned_number(now_micros())},
      {"candidate", llm::unsigned_number(candidate)},
  });
  mem::AtomInput atom = record_draft(kind == ArtifactKind::Construction ? "verified_construction" : "verified_lemma",
                                     (*source)->text, payload);
  atom.score = static_cast<float>(score);
  atom.immutable = true;
  const mem::AtomLink derived[] = {{static_cast<std::int64_t>(candidate), mem::EdgeKind::DerivedFrom}};
  return graph.remember_linked(atom, derived);
}

GraphResult<AtomId> record_llm_call(const BeliefGraph& graph, std::string_view request_hash,
                                    std::string_view model_id, const sql::json::JsonValue& response,
                                    std::optional<double> cost_usd,
                                    const std::optional<sql::json::JsonValue>& prompt) {
  // Trace eviction sums these costs: one that is not a spend would skew
  // what it keeps.
  if (cost_usd && !valid_cost_amount(*cost_usd)) {
    return std::unexpected(GraphError(mem::MemoryError::invalid("trace cost must be finite and not negative")));
  }
  std::vector<sql::json::JsonMember> members = {
      {"model_id", llm::text(model_id)},
      {"response", response},
      {"recorded_at_micros", llm::unsigned_number(now_micros())},
      {"cost_usd", cost_usd ? json_double(*cost_usd) : sql::json::JsonValue::null()},
  };
  if (prompt) members.push_back({"prompt", *prompt});
  mem::AtomInput atom = record_draft("llm_trace", request_hash, llm::make_object(std::move(members)));
  atom.immutable = true;
  return graph.remember(atom);
}

void anchor_test(std::vector<ChainBreach>& breaches, AtomId audit_atom, std::string_view label, AtomId anchor,
                 const AnchorTable& anchors) {
  const auto it = anchors.find(anchor);
  if (it == anchors.end()) {
    breaches.push_back({audit_atom, mem::format_text("{} anchor {} is missing", label, anchor)});
  } else if (!it->second) {
    breaches.push_back({audit_atom, mem::format_text("{} anchor {} is mutable", label, anchor)});
  }
}

}  // namespace roz::ai
