#include "ai/graph_records.h"

#include "ai/budget.h"
#include "ai/payload_fields.h"
#include "llm/hex_text.h"
#include "llm/json_fields.h"
#include "mem/payload_json.h"
#include "mem/text_format.h"
#include "platform/blake3.h"
#include "sql/json/jsonb.h"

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
  sql::json::JsonValue payload = llm::make_object(std::move(members));
  payload.as_object().insert_or_assign("digest", llm::text(trace_digest(request_hash, payload)));
  mem::AtomInput atom = record_draft("llm_trace", request_hash, std::move(payload));
  atom.immutable = true;
  return graph.remember(atom);
}

std::string trace_digest(std::string_view request_hash, const sql::json::JsonValue& payload) {
  constexpr std::string_view kTag = "kestrix-llm-trace-v1";
  sql::json::JsonValue body = payload;
  if (body.is_object()) body.as_object().erase("digest");
  // The stored binary form holds numbers as the values they are, so "1.50"
  // written and "1.5" read back are one digest; a number it cannot hold
  // (kept only by a sealed payload, as its text) is hashed as text.
  std::vector<std::uint8_t> encoded;
  std::uint8_t form = 'b';
  if (!sql::json::encode_jsonb_uncancellable(body, encoded)) {
    form = 't';
    std::string text;
    mem::write_compact_json(body, text);
    encoded.assign(text.begin(), text.end());
  }
  std::vector<std::uint8_t> bytes(kTag.begin(), kTag.end());
  const auto put = [&bytes](std::span<const std::uint8_t> part) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(part.size() >> (8 * i)));
    bytes.insert(bytes.end(), part.begin(), part.end());
  };
  put(std::span(reinterpret_cast<const std::uint8_t*>(request_hash.data()), request_hash.size()));
  bytes.push_back(form);
  put(encoded);
  return llm::lower_hex(platform::blake3(bytes));
}

}  // namespace roz::ai
