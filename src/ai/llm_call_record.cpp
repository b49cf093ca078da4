#include "ai/llm_call_record.h"

#include <limits>

namespace roz::ai {

void account(Usage& usage, const LlmCallRecord& record) {
  if (!record.outcome) {
    if (record.outcome.error().kind() == llm::LlmClientError::Kind::Unsupported) return;
    usage.tokens_available = false;
    usage.cost_available = false;
    return;
  }
  const auto& reported = record.outcome->usage;
  if (!reported) {
    usage.tokens_available = false;
    usage.cost_available = false;
    return;
  }
  if (usage.tokens_available) {
    const std::uint64_t spent = std::uint64_t{reported->input_tokens} + reported->output_tokens;
    if (usage.tokens > std::numeric_limits<std::uint64_t>::max() - spent) {
      usage.tokens_available = false;
    } else {
      usage.tokens += spent;
    }
  }
  const bool cost_valid = reported->cost_usd && valid_cost_amount(*reported->cost_usd);
  if (reported->cost_usd) usage.cost_usd += *reported->cost_usd;
  usage.cost_available = usage.cost_available && cost_valid && valid_cost_amount(usage.cost_usd);
}

bool cut_off_by_wall(const llm::LlmClientError& error, const Usage& usage, const AgentBudget& budget) {
  return error.kind() == llm::LlmClientError::Kind::Transport && usage.wall_secs >= budget.max_wall_secs;
}

std::optional<std::chrono::steady_clock::time_point> wall_deadline(std::chrono::steady_clock::time_point start,
                                                                   const AgentBudget& budget) {
  // Far beyond any run, and far from the clock's overflow.
  constexpr std::uint64_t kFarthest = std::uint64_t{1} << 40;
  if (budget.max_wall_secs >= kFarthest) return std::nullopt;
  return start + std::chrono::seconds(budget.max_wall_secs);
}

}  // namespace roz::ai
