// The critics the run loop consults before it trusts a step, and the two
// small decisions it takes when choosing the next task.
//
// The constraint critic judges the tools a subtask dispatched against the
// goal's constraints: first by fixed rules (a registered tool, the allow
// list a constraint names, no writing under a read-only constraint), then
// by the verifier or, without one, by the model through a forced verdict
// call. The acceptance critic asks the model whether the gathered
// evidence meets the acceptance criteria. Both critics fail closed: a
// verifier error or a model reply without a usable verdict is a no, so
// nothing is approved, or recorded as compliant, that nobody judged.
#pragma once

#include <optional>
#include <vector>

#include "ai/agent_run_error.h"
#include "ai/evidence.h"
#include "ai/goal_task.h"
#include "ai/run_context.h"
#include "ai/verifier.h"
#include "llm/completion_request.h"

namespace roz::ai {

// The tool "verdict" the critics force.
llm::ToolDef verdict_tool();
// The first call named "verdict", when its arguments hold a boolean
// "satisfied"; the reason is its string "reason" or empty.
std::optional<Judgement> parse_verdict(const std::vector<llm::ToolCall>& calls);

// Compliance, and for a violation why: the broken rule, the verifier's
// failure or reason, or the model's reason.
RunResult<Judgement> constraint_critic(RunContext& context, const Goal& goal, const std::vector<llm::ToolCall>& calls);
RunResult<bool> acceptance_critic(RunContext& context, const Goal& goal, const std::vector<Evidence>& evidence);

// The verifier's acceptance verdict; an error is a no.
bool verifier_accepts(const Verifier& verifier, const Goal& goal, const std::vector<Evidence>& evidence);
// Whether a deterministic verifier already accepts the context's goal:
// false without criteria, without a verifier or without an attestation;
// "acceptance before goal" when the run has no goal yet.
RunResult<bool> verifier_early_accept(const RunContext& context, const Goal& goal);

// The steps left (never below 0) are fewer than the pending tasks.
RunResult<bool> budget_pressure(const RunContext& context);
// Replan on the first failed task, else converge.
RunResult<RunState> after_last_task(const RunContext& context);

}  // namespace roz::ai
