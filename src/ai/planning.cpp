#include "ai/planning.h"

#include <algorithm>
#include <set>

#include "ai/llm_step.h"
#include "ai/self_model.h"
#include "llm/json_fields.h"
#include "mem/text_format.h"
#include "sql/json/json_reader.h"

namespace roz::ai {

namespace {

using sql::json::JsonValue;

JsonValue typed(std::string_view type) { return llm::make_object({{"type", llm::text(type)}}); }
JsonValue array_of(std::string_view item_type) {
  return llm::make_object({{"type", llm::text("array")}, {"items", typed(item_type)}});
}

// A value given as JSON text is read as the value it holds; text that does
// not parse stays the text.
JsonValue unwrap_text(const JsonValue& value) {
  if (!value.is_string()) return value;
  auto parsed = sql::json::parse_json_text(value.as_string());
  return parsed ? std::move(*parsed) : value;
}

// The array under `key`, also when given as the JSON text of one.
std::optional<JsonValue> lenient_array(const JsonValue& object, std::string_view key) {
  const JsonValue* v = llm::member(object, key);
  if (v == nullptr) return std::nullopt;
  JsonValue unwrapped = unwrap_text(*v);
  if (!unwrapped.is_array()) return std::nullopt;
  return unwrapped;
}

std::vector<std::string> lenient_strings(const JsonValue& object, std::string_view key) {
  std::vector<std::string> out;
  auto array = lenient_array(object, key);
  if (!array) return out;
  for (const JsonValue& item : array->as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

bool is_cycle(const GraphError& error) {
  const auto* memory = error.get_if<mem::MemoryError>();
  return memory != nullptr && memory->is<mem::MemoryError::LinkCycle>();
}

RunResult<RunState> no_plan(const RunContext& context) {
  if (context.goal_id) {
    auto own = run_tasks(context);
    if (!own) return std::unexpected(std::move(own.error()));
    for (const auto& [_, task] : *own) {
      if (task.status == TaskStatus::Done) return RunState(state::Converge{});
    }
  }
  return RunState(state::Finished{Termination::of(Termination::Kind::Incomplete)});
}

// A region left with unfinished tasks by an earlier run: this run takes
// over their goal and the current self-model, and gives the tasks that
// were running or had failed another try. Tasks left under an achieved
// goal (a verifier accepted it early) are not taken over. False when
// there is nothing to resume.
RunResult<bool> resume_unfinished(RunContext& context, const std::vector<TaskEntry>& all) {
  const BeliefGraph& graph = *context.graph;
  std::optional<AtomId> goal;
  for (const auto& [id, task] : all) {
    if (task.status == TaskStatus::Done) continue;
    auto refined = graph.edges(id, std::nullopt, mem::EdgeKind::Refines);
    if (!refined) return std::unexpected(AgentRunError(std::move(refined.error())));
    if (refined->empty()) {
      return agent_failure(mem::format_text("unfinished task {} refines no goal; the run cannot resume it", id));
    }
    const auto candidate = static_cast<AtomId>(refined->front().dst);
    auto status = goal_status(graph, candidate);
    if (!status) return std::unexpected(AgentRunError(std::move(status.error())));
    if (*status == GoalStatus::Achieved) continue;
    goal = candidate;
    break;
  }
  if (!goal) return false;
  auto own = tasks_of_goal(graph, *goal);
  if (!own) return std::unexpected(AgentRunError(std::move(own.error())));
  auto head = self_model_head_or_first(graph, SelfModel{"kestrix-agent", *goal});
  if (!head) return std::unexpected(AgentRunError(std::move(head.error())));
  for (const auto& [id, task] : all) {
    if (!own->contains(id) || (task.status != TaskStatus::InProgress && task.status != TaskStatus::Failed)) continue;
    if (auto set = set_task_status(graph, id, TaskStatus::Pending); !set) {
      return std::unexpected(AgentRunError(std::move(set.error())));
    }
  }
  context.goal_id = *goal;
  context.self_model_id = *head;
  return true;
}

}  // namespace

llm::ToolDef submit_plan_tool() {
  JsonValue goal = llm::make_object({
      {"type", llm::text("object")},
      {"properties", llm::make_object({
                         {"prompt", typed("string")},
                         {"acceptance_criteria", array_of("string")},
                         {"constraints", array_of("string")},
                     })},
  });
  JsonValue task = llm::make_object({
      {"type", llm::text("object")},
      {"properties", llm::make_object({{"description", typed("string")}, {"deps", array_of("integer")}})},
  });
  JsonValue schema = llm::make_object({
      {"type", llm::text("object")},
      {"properties",
       llm::make_object({{"goal", std::move(goal)},
                         {"tasks", llm::make_object({{"type", llm::text("array")}, {"items", std::move(task)}})}})},
      {"required", llm::string_array({"goal", "tasks"})},
  });
  return llm::ToolDef{"submit_plan", "Submit the goal and the ordered subtasks.", std::move(schema)};
}

RunResult<Goal> decode_plan_goal(const JsonValue& arguments) {
  const JsonValue* raw = llm::member(arguments, "goal");
  if (raw == nullptr) return agent_failure("plan missing 'goal'");
  const JsonValue value = unwrap_text(*raw);
  Goal goal;
  if (!value.is_object()) return goal;
  if (const std::string* prompt = llm::string_of(llm::member(value, "prompt"))) goal.prompt = *prompt;
  goal.acceptance_criteria = lenient_strings(value, "acceptance_criteria");
  goal.constraints = lenient_strings(value, "constraints");
  return goal;
}

std::vector<PlanTask> decode_plan_tasks(const JsonValue& arguments) {
  std::vector<PlanTask> out;
  auto items = lenient_array(arguments, "tasks");
  if (!items) return out;
  for (const JsonValue& item : items->as_array()) {
    const std::string* description = llm::string_of(llm::member(item, "description"));
    if (description == nullptr) continue;
    PlanTask task{*description, {}};
    if (auto deps = lenient_array(item, "deps")) {
      for (const JsonValue& dep : deps->as_array()) {
        if (auto index = llm::unsigned_of(&dep)) task.deps.push_back(*index);
      }
    }
    out.push_back(std::move(task));
  }
  return out;
}

RunResult<RunState> plan_goal(RunContext& context) {
  const BeliefGraph& graph = *context.graph;
  if (context.goal_id) {
    auto own = tasks_of_goal(graph, *context.goal_id);
    if (!own) return std::unexpected(AgentRunError(std::move(own.error())));
    if (!own->empty()) return RunState(state::Dispatch{});
  } else {
    auto existing = unfinished_tasks(graph);
    if (!existing) return std::unexpected(AgentRunError(std::move(existing.error())));
    auto resumed = resume_unfinished(context, *existing);
    if (!resumed) return std::unexpected(std::move(resumed.error()));
    if (*resumed) return RunState(state::Dispatch{});
  }

  const ResolvedPrompt prompt = context.config.resolve_prompt(PromptId::Planner);
  llm::CompletionRequest request;
  request.messages = {llm::SystemMessage{prompt.text}, llm::UserMessage{context.prompt}};
  request.tools = {submit_plan_tool()};
  request.tool_choice = llm::ToolChoice::named("submit_plan");
  auto response = llm_step(context, std::move(request), prompt);
  if (!response) return std::unexpected(std::move(response.error()));

  const llm::ToolCall* plan = nullptr;
  for (const llm::ToolCall& call : response->tool_calls) {
    if (call.name == "submit_plan") {
      plan = &call;
      break;
    }
  }
  if (plan == nullptr) return no_plan(context);
  const JsonValue arguments = plan->arguments;

  if (!context.goal_id) {
    auto goal = decode_plan_goal(arguments);
    if (!goal) return std::unexpected(std::move(goal.error()));
    auto goal_id = add_goal(graph, *goal);
    if (!goal_id) return std::unexpected(AgentRunError(std::move(goal_id.error())));
    // A region an earlier run finished keeps its self-model: the new goal
    // gets a new version of it.
    auto self_model = append_self_model(graph, SelfModel{"kestrix-agent", *goal_id});
    if (!self_model) return std::unexpected(AgentRunError(std::move(self_model.error())));
    context.goal_id = *goal_id;
    context.self_model_id = *self_model;
  }

  const std::vector<PlanTask> plan_tasks = decode_plan_tasks(arguments);
  if (plan_tasks.empty()) return no_plan(context);
  std::vector<AtomId> added;
  added.reserve(plan_tasks.size());
  for (std::size_t j = 0; j < plan_tasks.size(); ++j) {
    if (auto go = check_progress(context); !go) return std::unexpected(std::move(go.error()));
    std::vector<AtomId> deps;
    for (std::uint64_t index : plan_tasks[j].deps) {
      if (index < j) deps.push_back(added[index]);
    }
    auto id = add_task(graph, Task{plan_tasks[j].description, TaskStatus::Pending, 0, std::nullopt}, deps,
                       *context.goal_id);
    if (!id) {
      if (is_cycle(id.error())) return RunState(state::Replan{ReplanTrigger::explicit_replan()});
      return std::unexpected(AgentRunError(std::move(id.error())));
    }
    added.push_back(*id);
  }
  return RunState(state::Dispatch{});
}

}  // namespace roz::ai
