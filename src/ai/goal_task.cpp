#include "ai/goal_task.h"

#include <algorithm>
#include <map>

#include "ai/payload_fields.h"
#include "llm/json_fields.h"

namespace roz::ai {

namespace {

constexpr std::string_view kGoal = "goal";
constexpr std::string_view kTask = "task";

}  // namespace

std::string_view task_status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::Pending: return "pending";
    case TaskStatus::InProgress: return "in_progress";
    case TaskStatus::Done: return "done";
    case TaskStatus::Failed: return "failed";
  }
  return "pending";
}

std::string_view goal_status_name(GoalStatus status) {
  switch (status) {
    case GoalStatus::Active: return "active";
    case GoalStatus::Achieved: return "achieved";
    case GoalStatus::Abandoned: return "abandoned";
  }
  return "active";
}

sql::json::JsonValue goal_payload(const Goal& goal) {
  return llm::make_object({
      {"prompt", llm::text(goal.prompt)},
      {"acceptance_criteria", llm::string_array(goal.acceptance_criteria)},
      {"constraints", llm::string_array(goal.constraints)},
      {"target", json_opt_text(goal.target)},
  });
}

GraphResult<Goal> decode_goal_payload(const sql::json::JsonValue& payload) {
  auto prompt = payload_str(payload, "prompt", kGoal);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  return Goal{std::move(*prompt), payload_strings(payload, "acceptance_criteria"),
              payload_strings(payload, "constraints"), payload_opt_str(payload, "target")};
}

sql::json::JsonValue task_payload(const Task& task) {
  return llm::make_object({
      {"description", llm::text(task.description)},
      {"status", llm::text(task_status_name(task.status))},
      {"attempts", llm::unsigned_number(task.attempts)},
      {"last_error", json_opt_text(task.last_error)},
  });
}

GraphResult<Task> decode_task_payload(const sql::json::JsonValue& payload) {
  Task task;
  auto description = payload_str(payload, "description", kTask);
  if (!description) return std::unexpected(std::move(description.error()));
  task.description = std::move(*description);
  auto status = payload_str(payload, "status", kTask);
  if (!status) return std::unexpected(std::move(status.error()));
  bool known = false;
  for (TaskStatus s : {TaskStatus::Pending, TaskStatus::InProgress, TaskStatus::Done, TaskStatus::Failed}) {
    if (*status == task_status_name(s)) {
      task.status = s;
      known = true;
    }
  }
  if (!known) return std::unexpected(unknown_value(kTask, "status", *status));
  task.attempts = static_cast<std::uint32_t>(payload_u64(payload, "attempts").value_or(0));
  task.last_error = payload_opt_str(payload, "last_error");
  return task;
}

GraphResult<std::vector<TaskEntry>> unblocked_tasks(const std::vector<TaskEntry>& tasks,
                                                    const DependencyLister& depends_on) {
  std::map<AtomId, TaskStatus> status;
  for (const auto& [id, task] : tasks) status.emplace(id, task.status);
  std::vector<TaskEntry> out;
  for (const auto& entry : tasks) {
    if (entry.second.status != TaskStatus::Pending) continue;
    auto deps = depends_on(entry.first);
    if (!deps) return std::unexpected(std::move(deps.error()));
    const bool ready = std::ranges::all_of(*deps, [&](AtomId dep) {
      const auto it = status.find(dep);
      return it != status.end() && it->second == TaskStatus::Done;
    });
    if (ready) out.push_back(entry);
  }
  return out;
}

GraphResult<AtomId> add_goal(const BeliefGraph& graph, const Goal& goal) {
  mem::AtomInput atom = record_draft(kGoal, goal.prompt, goal_payload(goal));
  atom.immutable = true;
  return graph.remember(atom);
}

GraphResult<AtomId> add_task(const BeliefGraph& graph, const Task& task, std::span<const AtomId> depends_on,
                             AtomId goal) {
  auto id = graph.remember(record_draft(kTask, task.description, task_payload(task)));
  if (!id) return id;
  for (AtomId dep : depends_on) {
    if (auto linked = graph.link(*id, dep, mem::EdgeKind::DependsOn); !linked) {
      return std::unexpected(std::move(linked.error()));
    }
  }
  if (auto linked = graph.link(*id, goal, mem::EdgeKind::Refines); !linked) {
    return std::unexpected(std::move(linked.error()));
  }
  return id;
}

}  // namespace roz::ai
