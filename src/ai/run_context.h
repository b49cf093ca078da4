// The state of one agent run: the mutable context every step borrows, and
// the state to be stepped next.
//
// The context is owned by the run and used by one step at a time. Its
// counters only grow: drift_count by one per co-instantiation violation,
// replans by one per replan or unaccepted convergence. A tool's outcome is
// kept as the text the loop records: the tool's own text, or "tool error:
// {}" with the error's message when the call failed.
//
// `interrupted`, when set, is asked between steps, between the tool calls
// of a turn, between the task adds of a plan and, through the LLM wait
// hook, while a model call waits; a yes ends the run as the agent error
// "run interrupted". The same places test the wall-time cap, so a long
// step cannot overrun it by more than one piece of its work.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/agent_config.h"
#include "ai/agent_run_error.h"
#include "ai/belief_graph.h"
#include "ai/budget.h"
#include "ai/goal_task.h"
#include "ai/verifier.h"
#include "llm/llm_client.h"
#include "llm/wait_interrupt.h"

namespace roz::ai {

class ToolRegistry;

struct RunContext {
  Usage usage;
  std::optional<AtomId> goal_id;
  std::optional<AtomId> self_model_id;
  std::string prompt;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<const llm::LlmClient> client;
  std::shared_ptr<const BeliefGraph> graph;
  std::shared_ptr<const ToolRegistry> tools;
  AgentBudget budget;
  AgentConfig config;
  std::uint32_t drift_count = 0;
  std::uint32_t replans = 0;
  bool replan_requested = false;
  llm::InterruptCheck interrupted;
  // The conversation of a task whose turn a violation cut short, tool
  // answers included; its next turn goes on from it.
  std::map<AtomId, std::vector<llm::LlmMessage>> cut_short;
};

// The tasks the run works on: those refining its goal, or every task of
// the region before it has one. Tasks an earlier run left under another
// goal are not the run's.
RunResult<std::vector<TaskEntry>> run_tasks(const RunContext& context);

// Between two pieces of a step's work: the interruption, then the wall-time
// cap (wall time refreshed), each as the error that ends the run.
RunResult<void> check_progress(RunContext& context);

struct ReplanTrigger {
  enum class Kind : std::uint8_t { TaskFailed, CoInstViolation, ExplicitReplan, BudgetPressure };
  Kind kind = Kind::ExplicitReplan;
  AtomId task = 0;  // TaskFailed and CoInstViolation only

  static ReplanTrigger task_failed(AtomId task) { return {Kind::TaskFailed, task}; }
  static ReplanTrigger violation(AtomId task) { return {Kind::CoInstViolation, task}; }
  static ReplanTrigger explicit_replan() { return {Kind::ExplicitReplan, 0}; }
  static ReplanTrigger budget_pressure() { return {Kind::BudgetPressure, 0}; }
  friend bool operator==(const ReplanTrigger&, const ReplanTrigger&) = default;
};

// The variant's name, with the task id in parentheses where it has one:
// "TaskFailed(12)", "ExplicitReplan".
std::string replan_trigger_text(const ReplanTrigger& trigger);

// How a run ended. Detail: the cap for BudgetExceeded, 0 tokens or 1 cost
// for UsageUnavailable.
struct Termination {
  enum class Kind : std::uint8_t {
    Success = 0,
    Incomplete = 1,
    DriftExceeded = 2,
    BudgetExceeded = 3,
    UsageUnavailable = 4,
    InvalidCostLimit = 5,
  };
  Kind kind = Kind::Incomplete;
  std::uint8_t detail = 0;

  static Termination of(Kind kind) { return {kind, 0}; }
  static Termination from_stop(const BudgetStop& stop);
  std::optional<BudgetCap> cap() const;
  friend bool operator==(const Termination&, const Termination&) = default;
};

// "success", "incomplete", "drift_exceeded", "budget_exceeded",
// "token_usage_unavailable" / "cost_usage_unavailable", "invalid_cost_limit".
std::string_view termination_name(const Termination& termination);

struct ToolOutcome {
  llm::ToolCall call;
  std::string text;
  bool failed = false;
};

namespace state {
struct Plan {};
struct Dispatch {};
struct Act {
  std::vector<llm::LlmMessage> transcript;
  AtomId task = 0;
  std::uint32_t step = 0;
};
struct ToolCalls {
  std::string reply_text;
  std::vector<llm::ToolCall> calls;
  std::vector<llm::LlmMessage> transcript;
  AtomId task = 0;
  std::uint32_t step = 0;
};
// Either a turn without tool calls (no results, the answer set) or a tool
// turn (no answer; its reply text and calls kept for the transcript).
struct Observe {
  std::vector<ToolOutcome> results;
  std::vector<llm::LlmMessage> transcript;
  std::optional<std::string> answer;
  std::string reply_text;
  std::vector<llm::ToolCall> calls;
  AtomId task = 0;
  std::uint32_t step = 0;
};
struct Replan {
  ReplanTrigger trigger;
};
struct Converge {};
struct Finished {
  Termination termination;
};
}  // namespace state

using RunState = std::variant<state::Plan, state::Dispatch, state::Act, state::ToolCalls, state::Observe,
                              state::Replan, state::Converge, state::Finished>;

// The state's name, for tests and traces: "Plan", "Dispatch", ...
std::string_view run_state_name(const RunState& state);

}  // namespace roz::ai
