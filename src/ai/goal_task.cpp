#include "ai/goal_task.h"

#include <algorithm>
#include <map>

#include "ai/payload_fields.h"
#include "llm/json_fields.h"

namespace roz::ai {

namespace {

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
  auto prompt = payload_str(payload, "prompt", kGoalKind);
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
  mem::AtomInput atom = record_draft(kGoalKind, goal.prompt, goal_payload(goal));
  atom.immutable = true;
  return graph.remember(atom);
}

GraphResult<AtomId> add_task(const BeliefGraph& graph, const Task& task, std::span<const AtomId> depends_on,
                             AtomId goal) {
  std::vector<mem::AtomLink> links;
  links.reserve(depends_on.size() + 1);
  for (AtomId dep : depends_on) links.push_back({static_cast<std::int64_t>(dep), mem::EdgeKind::DependsOn});
  links.push_back({static_cast<std::int64_t>(goal), mem::EdgeKind::Refines});
  return graph.remember_linked(record_draft(kTask, task.description, task_payload(task)), links);
}

namespace {

// The atom's payload decoded; none for an absent atom.
template <typename T>
GraphResult<std::optional<T>> fetch_decoded(const BeliefGraph& graph, AtomId id,
                                            GraphResult<T> (*decode)(const sql::json::JsonValue&)) {
  auto atom = graph.fetch_one(id);
  if (!atom) return std::unexpected(std::move(atom.error()));
  if (!*atom) return std::optional<T>();
  auto value = decode((*atom)->payload);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace

GraphResult<std::optional<Goal>> get_goal(const BeliefGraph& graph, AtomId id) {
  return fetch_decoded(graph, id, &decode_goal_payload);
}

GraphResult<std::optional<Task>> get_task(const BeliefGraph& graph, AtomId id) {
  return fetch_decoded(graph, id, &decode_task_payload);
}

GraphResult<void> update_task(const BeliefGraph& graph, AtomId id, const Task& task) {
  return graph.update_payload(id, task_payload(task));
}

namespace {

template <typename Edit>
GraphResult<void> edit_task(const BeliefGraph& graph, AtomId id, Edit edit) {
  auto task = get_task(graph, id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return graph_failure(GraphError::TaskNotFound{error_id(id)});
  edit(**task);
  return update_task(graph, id, **task);
}

}  // namespace

GraphResult<void> set_task_status(const BeliefGraph& graph, AtomId id, TaskStatus status) {
  return edit_task(graph, id, [&](Task& t) { t.status = status; });
}

GraphResult<void> record_task_failure(const BeliefGraph& graph, AtomId id, std::string_view error) {
  return edit_task(graph, id, [&](Task& t) {
    t.status = TaskStatus::Failed;
    if (t.attempts != UINT32_MAX) ++t.attempts;
    t.last_error = std::string(error);
  });
}

GraphResult<std::vector<TaskEntry>> tasks(const BeliefGraph& graph) {
  auto atoms = graph.fetch_kind(kTask, std::nullopt, kTaskLimit + 1);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  if (atoms->size() > kTaskLimit) return graph_failure(GraphError::GraphTooLarge{std::string(kTask), kTaskLimit});
  std::vector<TaskEntry> out;
  out.reserve(atoms->size());
  for (const GraphAtom& atom : *atoms) {
    auto task = decode_task_payload(atom.payload);
    if (!task) return std::unexpected(std::move(task.error()));
    out.emplace_back(atom.id, std::move(*task));
  }
  return out;
}

GraphResult<void> set_goal_status(const BeliefGraph& graph, AtomId goal, GoalStatus status) {
  const sql::json::JsonValue payload = llm::make_object({
      {"goal_ref", llm::unsigned_number(goal)},
      {"status", llm::text(goal_status_name(status))},
      {"timestamp_micros", llm::unsigned_number(now_micros())},
  });
  auto turn = graph.writer_turn();
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (auto is_goal = graph.require_kind(goal, kGoalKind); !is_goal) return is_goal;
  auto existing = graph.fetch_kind("goal_status", llm::make_object({{"goal_ref", llm::unsigned_number(goal)}}), 1);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!existing->empty()) return graph.update_payload(existing->front().id, payload);
  const mem::AtomLink from_goal[] = {{static_cast<std::int64_t>(goal), mem::EdgeKind::DerivedFrom}};
  auto id = graph.remember_linked(record_draft("goal_status", goal_status_name(status), payload), from_goal);
  if (!id) return std::unexpected(std::move(id.error()));
  return {};
}

GraphResult<std::set<AtomId>> tasks_of_goal(const BeliefGraph& graph, AtomId goal) {
  auto refining = graph.edges(std::nullopt, goal, mem::EdgeKind::Refines);
  if (!refining) return std::unexpected(std::move(refining.error()));
  std::set<AtomId> out;
  for (const mem::Edge& edge : *refining) out.insert(static_cast<AtomId>(edge.src));
  return out;
}

GraphResult<std::optional<GoalStatus>> goal_status(const BeliefGraph& graph, AtomId goal) {
  auto existing = graph.fetch_kind("goal_status", llm::make_object({{"goal_ref", llm::unsigned_number(goal)}}), 1);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (existing->empty()) return std::optional<GoalStatus>();
  const std::optional<std::string> text = payload_opt_str(existing->front().payload, "status");
  for (GoalStatus s : {GoalStatus::Active, GoalStatus::Achieved, GoalStatus::Abandoned}) {
    if (text == goal_status_name(s)) return std::optional<GoalStatus>(s);
  }
  return std::optional<GoalStatus>();
}

namespace {

GraphResult<std::vector<TaskEntry>> decoded_tasks(const std::vector<GraphAtom>& atoms) {
  std::vector<TaskEntry> out;
  out.reserve(atoms.size());
  for (const GraphAtom& atom : atoms) {
    if (atom.kind != kTask) continue;
    auto task = decode_task_payload(atom.payload);
    if (!task) return std::unexpected(std::move(task.error()));
    out.emplace_back(atom.id, std::move(*task));
  }
  return out;
}

}  // namespace

GraphResult<std::vector<TaskEntry>> next_unblocked_tasks(const BeliefGraph& graph) {
  // Tasks, statuses and dependencies of one committed state: a listing
  // read beside status writers never mixes two of them.
  const mem::EdgeKind depends_on[] = {mem::EdgeKind::DependsOn};
  auto listed = graph.fetch_kind_linked({.kind = kTask, .limit = kTaskLimit + 1}, depends_on);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (listed->atoms.size() > kTaskLimit) return graph_failure(GraphError::GraphTooLarge{std::string(kTask), kTaskLimit});
  auto all = decoded_tasks(listed->atoms);
  if (!all) return all;
  std::map<AtomId, std::vector<AtomId>> targets;
  for (const BeliefGraph::LinkedEdge& edge : listed->edges) targets[edge.src].push_back(edge.dst);
  return unblocked_tasks(*all, [&](AtomId task) -> GraphResult<std::vector<AtomId>> { return targets[task]; });
}


GraphResult<std::vector<TaskEntry>> goal_tasks(const BeliefGraph& graph, AtomId goal) {
  auto refining = tasks_of_goal(graph, goal);
  if (!refining) return std::unexpected(std::move(refining.error()));
  const std::vector<AtomId> ids(refining->begin(), refining->end());
  auto atoms = graph.fetch_ids(ids);
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  return decoded_tasks(*atoms);
}

GraphResult<std::vector<TaskEntry>> next_unblocked_tasks(const BeliefGraph& graph, AtomId goal) {
  auto own = goal_tasks(graph, goal);
  if (!own) return own;
  std::vector<AtomId> pending;
  std::map<AtomId, std::vector<AtomId>> targets;
  for (const auto& [id, task] : *own) {
    if (task.status != TaskStatus::Pending) continue;
    pending.push_back(id);
    auto deps = graph.edges(id, std::nullopt, mem::EdgeKind::DependsOn);
    if (!deps) return std::unexpected(std::move(deps.error()));
    for (const mem::Edge& edge : *deps) targets[id].push_back(static_cast<AtomId>(edge.dst));
  }
  // A dependency on a task of another goal is read by itself.
  std::set<AtomId> known;
  for (const auto& [id, _] : *own) known.insert(id);
  std::vector<AtomId> elsewhere;
  for (const auto& [_, dsts] : targets) {
    for (AtomId dst : dsts) {
      if (known.insert(dst).second) elsewhere.push_back(dst);
    }
  }
  auto outside = graph.fetch_ids(elsewhere);
  if (!outside) return std::unexpected(std::move(outside.error()));
  auto outside_tasks = decoded_tasks(*outside);
  if (!outside_tasks) return outside_tasks;
  std::vector<TaskEntry> all = std::move(*own);
  all.insert(all.end(), outside_tasks->begin(), outside_tasks->end());
  auto ready = unblocked_tasks(all, [&](AtomId task) -> GraphResult<std::vector<AtomId>> { return targets[task]; });
  if (!ready) return ready;
  std::erase_if(*ready, [&](const TaskEntry& t) { return !std::ranges::binary_search(pending, t.first); });
  return ready;
}

GraphResult<std::vector<TaskEntry>> unfinished_tasks(const BeliefGraph& graph) {
  std::vector<TaskEntry> out;
  for (TaskStatus status : {TaskStatus::Pending, TaskStatus::InProgress, TaskStatus::Failed}) {
    auto atoms = graph.fetch_kind(kTask, llm::make_object({{"status", llm::text(task_status_name(status))}}),
                                  kTaskLimit + 1);
    if (!atoms) return std::unexpected(std::move(atoms.error()));
    auto some = decoded_tasks(*atoms);
    if (!some) return some;
    if (out.size() + some->size() > kTaskLimit) {
      return graph_failure(GraphError::GraphTooLarge{std::string(kTask), kTaskLimit});
    }
    for (TaskEntry& entry : *some) out.push_back(std::move(entry));
  }
  std::ranges::sort(out, {}, &TaskEntry::first);
  return out;
}

}  // namespace roz::ai
