// AgentConfig: the tuning of an agent, fixed for the agent's life.
//
// Defaults are those of a fresh configuration. The prompt library is
// shared read-only; a configuration without one resolves every prompt to
// its shipped default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ai/prompt_library.h"
#include "ai/proposal_operator.h"
#include "ai/verifier.h"
#include "mem/recall_query.h"

namespace roz::ai {

struct AgentConfig {
  // Kinds evidence, fact and reflection; weights semantic 0.45, keyword
  // 0.2, recency 0.0, importance 0.15; no as-of time, filter or expansion.
  mem::RecallContext recall_context;
  std::optional<std::uint64_t> seed = 1;
  std::shared_ptr<const PromptLibrary> prompt_library;
  // Atoms recalled per task turn; 0 turns the recall off.
  std::uint64_t recall_context_k = 5;
  // Goal verification and discovery; discovery needs both.
  std::shared_ptr<const Verifier> verifier;
  std::shared_ptr<const ProposalOperator> proposal_operator;
  std::uint32_t drift_bound = 5;
  std::uint32_t max_replans = 3;
  // 0 acts as 1.
  std::uint32_t max_tool_attempts = 3;
  std::uint32_t max_react_steps = 6;
  std::uint32_t max_repairs = 2;
  float temperature = 0.0f;

  ResolvedPrompt resolve_prompt(PromptId id) const;
  std::uint32_t tool_attempts() const { return max_tool_attempts == 0 ? 1 : max_tool_attempts; }
};

}  // namespace roz::ai
