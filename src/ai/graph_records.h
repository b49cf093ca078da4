// Records of the discovery search and of model calls: candidate artifacts
// with their score, and the immutable llm_trace atoms by which a run is
// audited and replayed (their text is the request hash). Also the anchor
// test that chain replay applies to each check's goal and self-model.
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
// (Invalid) and nothing is written.
GraphResult<AtomId> record_llm_call(const BeliefGraph& graph, std::string_view request_hash,
                                    std::string_view model_id, const sql::json::JsonValue& response,
                                    std::optional<double> cost_usd,
                                    const std::optional<sql::json::JsonValue>& prompt);

struct ChainBreach {
  AtomId atom_id = 0;
  std::string reason;
  friend bool operator==(const ChainBreach&, const ChainBreach&) = default;
};

// Atom id -> immutable flag, for the anchors a replay found.
using AnchorTable = std::map<AtomId, bool>;

// Appends "{label} anchor {id} is missing" or "... is mutable", or nothing
// for an immutable anchor.
void anchor_test(std::vector<ChainBreach>& breaches, AtomId audit_atom, std::string_view label, AtomId anchor,
                 const AnchorTable& anchors);

}  // namespace roz::ai
