// Records of the discovery search and of model calls: candidate artifacts
// with their score, and the immutable llm_trace atoms by which a run is
// audited and replayed (their text is the request hash), and the breach a
// chain replay reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/belief_graph.h"

namespace roz::ai {

// The candidate's score is stored in the payload (null when not finite)
// and, narrowed, as the atom's importance.
GraphResult<AtomId> add_candidate(const BeliefGraph& graph, std::string_view artifact, double score);

enum class ArtifactKind : std::uint8_t { Construction, Lemma };

// The verifier's identity; a verified artifact cannot be minted without it.
struct Attestation {
  std::string checker_id;
  std::string checker_version;
};

// An immutable copy of the candidate's text, derived from the candidate;
// an absent candidate writes nothing. A failing link leaves the atom.
GraphResult<AtomId> add_verified_artifact(const BeliefGraph& graph, AtomId candidate, ArtifactKind kind,
                                          const Attestation& attestation, double score);

// `prompt` is left out of the payload when absent, and a missing cost is
// written as null; a cost that is not finite or is negative is refused
// (Invalid) and nothing is written. The payload's "digest" (trace_digest)
// stands for the request hash and every other member.
GraphResult<AtomId> record_llm_call(const BeliefGraph& graph, std::string_view request_hash,
                                    std::string_view model_id, const sql::json::JsonValue& response,
                                    std::optional<double> cost_usd,
                                    const std::optional<sql::json::JsonValue>& prompt);

// The digest of an llm_trace atom: BLAKE3 of "kestrix-llm-trace-v1", the
// request hash (u64 length and bytes) and the payload without its
// "digest" member in its stored binary form (u64 length and bytes), so
// the digest of a trace read back is the one it was written with; lower-case
// hex.
std::string trace_digest(std::string_view request_hash, const sql::json::JsonValue& payload);

struct ChainBreach {
  AtomId atom_id = 0;
  std::string reason;
  friend bool operator==(const ChainBreach&, const ChainBreach&) = default;
};

}  // namespace roz::ai
