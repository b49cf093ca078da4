// Budgets: the hard caps of an agent run (`AgentBudget`), the usage a run
// or discovery search accumulates (`Usage`), and the two tests of usage
// against the caps.
//
// Every cap is reached at equality. A spent amount the runtime can no
// longer tell is unavailable and stays so for the rest of the run; a cost
// cap then cannot be checked, which stops the run rather than letting it
// spend blindly. A stop is a value (`BudgetStop`), not a program failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace roz::ai {

struct AgentBudget {
  std::uint32_t max_steps = 50;
  std::uint64_t max_tokens = 1'000'000;
  std::uint64_t max_wall_secs = 600;
  std::optional<double> max_cost_usd;
  std::uint32_t max_proposals = 100'000;
  std::uint32_t max_checker_calls = 1'000'000;
};

struct Usage {
  std::uint64_t tokens = 0;
  bool tokens_available = true;
  double cost_usd = 0.0;
  bool cost_available = true;
  std::uint64_t wall_secs = 0;
  std::uint32_t steps = 0;
  std::uint32_t proposals = 0;
  std::uint32_t checker_calls = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

enum class BudgetCap : std::uint8_t { Steps, Tokens, Wall, Cost, Proposals, CheckerCalls };

// "steps", "tokens", "wall", "cost", "proposals", "checker_calls".
std::string_view budget_cap_name(BudgetCap cap);

struct BudgetStop {
  enum class Kind : std::uint8_t { Exceeded, TokensUnavailable, CostUnavailable, InvalidCostLimit };
  Kind kind = Kind::Exceeded;
  BudgetCap cap = BudgetCap::Steps;  // Exceeded only

  static BudgetStop exceeded(BudgetCap cap) { return {Kind::Exceeded, cap}; }
  std::string message() const;
  friend bool operator==(const BudgetStop&, const BudgetStop&) = default;
};

using BudgetCheck = std::expected<void, BudgetStop>;

// Finite and not negative; -0.0 is accepted.
bool valid_cost_limit(double limit);
// Zero of either sign, or positive and finite.
bool valid_cost_amount(double amount);

// Before each transition of a run and each stage of a search.
BudgetCheck transition_check(const Usage& usage, const AgentBudget& budget);
// Before and after every metered model call: tokens, cost, then wall.
BudgetCheck call_check(const Usage& usage, const AgentBudget& budget);

}  // namespace roz::ai
