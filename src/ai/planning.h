// The planning step: the run loop's `Plan` state. One model call, forced
// to the single tool submit_plan, turns the run's prompt into a goal and a
// task DAG; the goal and the run's self-model are written once per run,
// then one task atom per subtask with depends_on edges to earlier tasks.
//
// A run that starts on a region with unfinished tasks (found by their
// status, not by reading every task) resumes them under the goal they
// refine, without asking the model; a region whose tasks
// are all done gets the new goal planned, with a new version of its
// self-model. Within a run a plan is asked for only while the run's goal
// has no task, so every later entry goes straight to dispatching. The
// run's interruption and wall-time cap are checked before every task
// add. The model's plan is read leniently
// (lists may come as JSON text, unusable elements are skipped); only a
// plan without a goal is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/agent_run_error.h"
#include "ai/goal_task.h"
#include "ai/run_context.h"
#include "llm/completion_request.h"

namespace roz::ai {

struct PlanTask {
  std::string description;
  std::vector<std::uint64_t> deps;
  friend bool operator==(const PlanTask&, const PlanTask&) = default;
};

// The tool "submit_plan" offered to the planner.
llm::ToolDef submit_plan_tool();

// The plan's goal; "plan missing 'goal'" when the arguments are no object
// or lack the key.
RunResult<Goal> decode_plan_goal(const sql::json::JsonValue& arguments);
// The plan's usable subtasks, in order (none when "tasks" is unusable).
std::vector<PlanTask> decode_plan_tasks(const sql::json::JsonValue& arguments);

RunResult<RunState> plan_goal(RunContext& context);

}  // namespace roz::ai
