// Goals, tasks and goal status in the belief graph.
//
// A goal atom is immutable from the moment it is written, so it can anchor
// audit checks; its status lives in a separate "goal_status" atom, which
// only a live goal atom can have. A task
// atom's payload changes only through `update_task`; its text stays the
// description it was created with. Tasks form a DAG through depends_on
// edges and refine their goal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/belief_graph.h"

namespace roz::ai {

// The kind of goal atoms.
inline constexpr std::string_view kGoalKind = "goal";

struct Goal {
  std::string prompt;
  std::vector<std::string> acceptance_criteria;
  std::vector<std::string> constraints;
  std::optional<std::string> target;
  friend bool operator==(const Goal&, const Goal&) = default;
};

enum class TaskStatus : std::uint8_t { Pending = 0, InProgress = 1, Done = 2, Failed = 3 };
enum class GoalStatus : std::uint8_t { Active = 0, Achieved = 1, Abandoned = 2 };

// "pending", "in_progress", "done", "failed".
std::string_view task_status_name(TaskStatus status);
// "active", "achieved", "abandoned".
std::string_view goal_status_name(GoalStatus status);

struct Task {
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const Task&, const Task&) = default;
};

// The task kind's read cap; one more atom is the graph-too-large error.
inline constexpr std::uint64_t kTaskLimit = 10'000;

sql::json::JsonValue goal_payload(const Goal& goal);
GraphResult<Goal> decode_goal_payload(const sql::json::JsonValue& payload);
sql::json::JsonValue task_payload(const Task& task);
// Attempts that are not an unsigned 64-bit integer read as 0 (a wider one
// keeps its low 32 bits); an unknown status text is malformed.
GraphResult<Task> decode_task_payload(const sql::json::JsonValue& payload);

using TaskEntry = std::pair<AtomId, Task>;
// The depends_on targets of a task, from the edge listing.
using DependencyLister = std::function<GraphResult<std::vector<AtomId>>(AtomId)>;

// The pending tasks, in the given order, whose every dependency is a task
// of `tasks` in status done; a dependency on anything else blocks.
GraphResult<std::vector<TaskEntry>> unblocked_tasks(const std::vector<TaskEntry>& tasks,
                                                    const DependencyLister& depends_on);

GraphResult<AtomId> add_goal(const BeliefGraph& graph, const Goal& goal);
// The task atom with a depends_on edge to each dependency in order, then
// refines to the goal, in one transaction: a dependency or goal that is not
// live refuses the whole write.
GraphResult<AtomId> add_task(const BeliefGraph& graph, const Task& task, std::span<const AtomId> depends_on,
                             AtomId goal);

// None for an absent atom; the atom's kind is not examined.
GraphResult<std::optional<Goal>> get_goal(const BeliefGraph& graph, AtomId id);
GraphResult<std::optional<Task>> get_task(const BeliefGraph& graph, AtomId id);
// Replaces the payload only; the atom's text stays.
GraphResult<void> update_task(const BeliefGraph& graph, AtomId id, const Task& task);
GraphResult<void> set_task_status(const BeliefGraph& graph, AtomId id, TaskStatus status);
// Failed, one more attempt (stopping at the 32-bit maximum), the error kept.
GraphResult<void> record_task_failure(const BeliefGraph& graph, AtomId id, std::string_view error);
// Every live task of the region in atom order; more than kTaskLimit is the
// graph-too-large error, and the first undecodable task fails the call.
GraphResult<std::vector<TaskEntry>> tasks(const BeliefGraph& graph);
// The pending tasks whose every depends_on target is a done task, in the
// order of `tasks`; one edge listing per pending task.
GraphResult<std::vector<TaskEntry>> next_unblocked_tasks(const BeliefGraph& graph);
// The tasks with a live `refines` edge to `goal`.
GraphResult<std::set<AtomId>> tasks_of_goal(const BeliefGraph& graph, AtomId goal);

// What a run reads of the tasks: the goal's own, and the region's
// unfinished ones, never every task of the region.
//
// The live task atoms with a refines edge to `goal`, ascending ids.
GraphResult<std::vector<TaskEntry>> goal_tasks(const BeliefGraph& graph, AtomId goal);
// The goal's pending tasks whose every depends_on target is a done task
// (of any goal), ascending ids.
GraphResult<std::vector<TaskEntry>> next_unblocked_tasks(const BeliefGraph& graph, AtomId goal);
// The region's tasks not done (pending, in progress or failed), ascending
// ids, found by their status: in a plaintext region done tasks are never
// read.
GraphResult<std::vector<TaskEntry>> unfinished_tasks(const BeliefGraph& graph);
// The status of the goal's first goal_status atom; none without one, or
// when it holds no known status.
GraphResult<std::optional<GoalStatus>> goal_status(const BeliefGraph& graph, AtomId goal);
// Updates the goal's first goal_status atom in place, or writes one derived
// from the goal, while this thread holds the database's writer, so two
// first writers cannot both create one. Refused ("atom {} is not live in
// region '{}'") unless `goal` is a live goal atom.
GraphResult<void> set_goal_status(const BeliefGraph& graph, AtomId goal, GoalStatus status);

}  // namespace roz::ai
