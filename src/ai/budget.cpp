#include "ai/budget.h"

#include <cmath>

#include "mem/text_format.h"

namespace roz::ai {

std::string_view budget_cap_name(BudgetCap cap) {
  switch (cap) {
    case BudgetCap::Steps: return "steps";
    case BudgetCap::Tokens: return "tokens";
    case BudgetCap::Wall: return "wall";
    case BudgetCap::Cost: return "cost";
    case BudgetCap::Proposals: return "proposals";
    case BudgetCap::CheckerCalls: return "checker_calls";
  }
  return "steps";
}

std::string BudgetStop::message() const {
  switch (kind) {
    case Kind::Exceeded: return mem::format_text("budget exceeded: {}", budget_cap_name(cap));
    case Kind::TokensUnavailable: return "token usage is unavailable; the token budget cannot be checked";
    case Kind::CostUnavailable: return "cost is unavailable; the cost budget cannot be checked";
    case Kind::InvalidCostLimit: return "max_cost_usd must be finite and nonnegative";
  }
  return {};
}

bool valid_cost_limit(double limit) { return std::isfinite(limit) && !(limit < 0.0); }

bool valid_cost_amount(double amount) { return amount == 0.0 || (amount > 0.0 && std::isfinite(amount)); }

namespace {

using Kind = BudgetStop::Kind;

std::unexpected<BudgetStop> stop(Kind kind) { return std::unexpected(BudgetStop{kind, BudgetCap::Steps}); }
std::unexpected<BudgetStop> stop(BudgetCap cap) { return std::unexpected(BudgetStop::exceeded(cap)); }

BudgetCheck tokens_check(const Usage& usage, const AgentBudget& budget) {
  if (!usage.tokens_available) return stop(Kind::TokensUnavailable);
  if (usage.tokens >= budget.max_tokens) return stop(BudgetCap::Tokens);
  return {};
}

BudgetCheck cost_check(const Usage& usage, const AgentBudget& budget) {
  if (!budget.max_cost_usd) return {};
  if (!usage.cost_available || !valid_cost_amount(usage.cost_usd)) return stop(Kind::CostUnavailable);
  if (usage.cost_usd >= *budget.max_cost_usd) return stop(BudgetCap::Cost);
  return {};
}

BudgetCheck wall_check(const Usage& usage, const AgentBudget& budget) {
  if (usage.wall_secs >= budget.max_wall_secs) return stop(BudgetCap::Wall);
  return {};
}

}  // namespace

BudgetCheck transition_check(const Usage& usage, const AgentBudget& budget) {
  if (budget.max_cost_usd && !valid_cost_limit(*budget.max_cost_usd)) return stop(Kind::InvalidCostLimit);
  if (usage.steps >= budget.max_steps) return stop(BudgetCap::Steps);
  if (auto r = tokens_check(usage, budget); !r) return r;
  if (auto r = wall_check(usage, budget); !r) return r;
  if (auto r = cost_check(usage, budget); !r) return r;
  if (usage.proposals >= budget.max_proposals) return stop(BudgetCap::Proposals);
  if (usage.checker_calls >= budget.max_checker_calls) return stop(BudgetCap::CheckerCalls);
  return {};
}

BudgetCheck call_check(const Usage& usage, const AgentBudget& budget) {
  if (budget.max_cost_usd && !valid_cost_limit(*budget.max_cost_usd)) return stop(Kind::InvalidCostLimit);
  if (auto r = tokens_check(usage, budget); !r) return r;
  if (auto r = cost_check(usage, budget); !r) return r;
  return wall_check(usage, budget);
}

}  // namespace roz::ai
