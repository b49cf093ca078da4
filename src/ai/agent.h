// Agent: one language-model client, one belief graph, a set of tools and a
// fixed configuration and budget, driven by the run loop or the discovery
// search.
//
// The run loop is a state machine of eight states (run_context.h); one
// `step` performs exactly one transition. Before every transition except
// convergence the driver tests the budget, so a run always ends, in a
// terminal state or with an error; a budget stop is a terminal state, not
// an error. Models are reached only through `llm_step`, tools only through
// the registry, memory only through the belief graph. Every observation is
// recorded as evidence and audited in the graph's hash-linked chain; graph
// writes made before a failure stay.
//
// A tool's result is kept in its evidence atom up to kObservedEvidenceBytes:
// a tool may return earlier evidence (a recall of the region does), so an
// observation kept whole would hold the one before it, and each run's would
// outgrow the last without bound. The task's transcript keeps the whole
// result; the model's answer is kept whole.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/agent_config.h"
#include "ai/agent_run_error.h"
#include "ai/belief_graph.h"
#include "ai/budget.h"
#include "ai/discovery.h"
#include "ai/run_context.h"
#include "ai/tools/agent_tool.h"
#include "ai/tools/tool_registry.h"
#include "llm/llm_client.h"
#include "llm/wait_interrupt.h"

namespace roz::ai {

// A longer result keeps its first bytes (never ending inside a UTF-8
// sequence) and "... ({n} bytes)" with its length.
inline constexpr std::size_t kObservedEvidenceBytes = 16384;

struct AgentReport {
  std::optional<AtomId> goal_id;
  std::optional<std::string> final_answer;
  // The done tasks of the run's goal; 0 without one.
  std::uint64_t tasks_done = 0;
  Termination terminated_by;
  // The cap's name when the run ended budget_exceeded.
  std::optional<std::string> budget_exceeded;
  // The audit chain checked from the last head this database verified
  // (verify_chain_since_last).
  bool chain_valid = false;
};

// The loop's own tool: asks the planner to revise the plan.
class RequestReplanTool final : public AgentTool {
 public:
  ToolDescriptor descriptor() const override;
  ToolResult<std::string> call(const sql::json::JsonValue& arguments) const override;
};

class Agent {
 public:
  // Takes every tool of `tools` over (leaving it empty) and adds
  // request_replan unless a tool of that name is there.
  Agent(std::shared_ptr<const llm::LlmClient> client, std::shared_ptr<const BeliefGraph> graph, ToolRegistry& tools,
        AgentConfig config, AgentBudget budget);

  // `interrupted`, when set, is asked between steps and inside long steps
  // (run_context.h); a yes ends the run as the agent error "run
  // interrupted", after what it wrote.
  RunResult<AgentReport> run(std::string_view prompt, const llm::InterruptCheck& interrupted = {}) const;
  // Progress lines go to `log`.
  RunResult<DiscoveryReport> run_discovery(const DiscoveryGoal& goal, std::ostream& log,
                                           const llm::InterruptCheck& interrupted = {}) const;

  const ToolRegistry& tools() const { return *tools_; }

 private:
  std::shared_ptr<const llm::LlmClient> client_;
  std::shared_ptr<const BeliefGraph> graph_;
  std::shared_ptr<ToolRegistry> tools_;
  AgentConfig config_;
  AgentBudget budget_;
};

// One transition; Finished is returned unchanged.
RunResult<RunState> step(RunContext& context, RunState state);

}  // namespace roz::ai
