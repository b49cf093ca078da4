#include "ai/run_context.h"

#include "ai/metered_completion.h"
#include "mem/text_format.h"

namespace roz::ai {

RunResult<std::vector<TaskEntry>> run_tasks(const RunContext& context) {
  auto own = context.goal_id ? goal_tasks(*context.graph, *context.goal_id) : tasks(*context.graph);
  if (!own) return std::unexpected(AgentRunError(std::move(own.error())));
  return std::move(*own);
}

RunResult<void> check_progress(RunContext& context) {
  if (context.interrupted && context.interrupted()) return agent_failure("run interrupted");
  context.usage.wall_secs = whole_seconds_since(context.started);
  if (context.usage.wall_secs >= context.budget.max_wall_secs) {
    return std::unexpected(AgentRunError(AgentRunError::Budget{BudgetStop::exceeded(BudgetCap::Wall)}));
  }
  return {};
}

std::string replan_trigger_text(const ReplanTrigger& trigger) {
  switch (trigger.kind) {
    case ReplanTrigger::Kind::TaskFailed: return mem::format_text("TaskFailed({})", trigger.task);
    case ReplanTrigger::Kind::CoInstViolation: return mem::format_text("CoInstViolation({})", trigger.task);
    case ReplanTrigger::Kind::ExplicitReplan: return "ExplicitReplan";
    case ReplanTrigger::Kind::BudgetPressure: return "BudgetPressure";
  }
  return "ExplicitReplan";
}

Termination Termination::from_stop(const BudgetStop& stop) {
  switch (stop.kind) {
    case BudgetStop::Kind::Exceeded: return {Kind::BudgetExceeded, static_cast<std::uint8_t>(stop.cap)};
    case BudgetStop::Kind::TokensUnavailable: return {Kind::UsageUnavailable, 0};
    case BudgetStop::Kind::CostUnavailable: return {Kind::UsageUnavailable, 1};
    case BudgetStop::Kind::InvalidCostLimit: return {Kind::InvalidCostLimit, 0};
  }
  return {Kind::InvalidCostLimit, 0};
}

std::optional<BudgetCap> Termination::cap() const {
  if (kind != Kind::BudgetExceeded) return std::nullopt;
  return static_cast<BudgetCap>(detail);
}

std::string_view termination_name(const Termination& termination) {
  switch (termination.kind) {
    case Termination::Kind::Success: return "success";
    case Termination::Kind::Incomplete: return "incomplete";
    case Termination::Kind::DriftExceeded: return "drift_exceeded";
    case Termination::Kind::BudgetExceeded: return "budget_exceeded";
    case Termination::Kind::UsageUnavailable:
      return termination.detail == 0 ? "token_usage_unavailable" : "cost_usage_unavailable";
    case Termination::Kind::InvalidCostLimit: return "invalid_cost_limit";
  }
  return "incomplete";
}

std::string_view run_state_name(const RunState& state) {
  static constexpr std::string_view kNames[] = {"Plan",    "Dispatch", "Act",      "ToolCalls",
                                                "Observe", "Replan",   "Converge", "Finished"};
  return kNames[state.index()];
}

}  // namespace roz::ai
