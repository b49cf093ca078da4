// Discovery: the agent's open-ended search for artifacts that a
// deterministic checker scores.
//
// Rounds: a proposal operator proposes candidates given the best known
// artifacts (the elites); the verifier scores each; accepted ones are
// stored as candidate atoms, rejected ones are handed back for repair
// while repairs remain. Candidates that beat the best minted score of
// their cell are cross-checked at the end of the round and, if they pass,
// minted as verified artifacts stamped with the verifier's attestation,
// the only authority that may mint. The search stops at a terminal
// artifact, after rounds that stop improving, or at a budget stop (an
// outcome, not an error). Progress lines beginning "[discovery] " go to
// the given stream (standard error for the host). Nothing written to the
// graph is rolled back when the search fails.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ai/agent_config.h"
#include "ai/agent_run_error.h"
#include "ai/belief_graph.h"
#include "ai/budget.h"
#include "ai/proposal_operator.h"
#include "ai/run_context.h"
#include "llm/llm_client.h"
#include "llm/wait_interrupt.h"

namespace roz::ai {

struct DiscoveryReport {
  std::optional<AtomId> verified;
  std::vector<AtomId> minted;
  std::uint32_t proposals = 0;
  std::uint32_t checker_calls = 0;
  std::uint64_t valid_candidates = 0;
  double best_valid_score = 0.0;
  std::uint64_t barren_rounds = 0;
  std::uint64_t cross_check_failures = 0;
  std::optional<std::string> sample_reject_reason;
  double best_score = -std::numeric_limits<double>::infinity();
  std::optional<sql::json::JsonValue> best_artifact;
  // Never drift_exceeded.
  Termination terminated_by;
  bool chain_valid = false;
};

// "unknown verified kind '{}' (construction|lemma)" for any other text.
RunResult<ArtifactKind> parse_artifact_kind(std::string_view text);

// What the search reads of an agent.
struct DiscoveryAgent {
  const AgentConfig& config;
  const AgentBudget& budget;
  std::shared_ptr<const llm::LlmClient> client;
  const BeliefGraph& graph;
  // Asked before every stage; a yes ends the search as "run interrupted".
  llm::InterruptCheck interrupted = {};
};

RunResult<DiscoveryReport> run_discovery(const DiscoveryAgent& agent, const DiscoveryGoal& goal, std::ostream& log);

}  // namespace roz::ai
