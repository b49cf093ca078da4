#include "ai/planning.h"

#include "ai/llm_step.h"
#include "ai/self_model.h"
#include "llm/json_fields.h"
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
  auto all = tasks(*context.graph);
  if (!all) return std::unexpected(AgentRunError(std::move(all.error())));
  for (const auto& [_, task] : *all) {
    if (task.status == TaskStatus::Done) return RunState(state::Converge{});
  }
  return RunState(state::Finished{Termination::of(Termination::Kind::Incomplete)});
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
  auto existing = tasks(graph);
  if (!existing) return std::unexpected(AgentRunError(std::move(existing.error())));
  if (!existing->empty()) return RunState(state::Dispatch{});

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
    auto self_model = set_self_model(graph, SelfModel{"kestrix-agent", *goal_id});
    if (!self_model) return std::unexpected(AgentRunError(std::move(self_model.error())));
    context.goal_id = *goal_id;
    context.self_model_id = *self_model;
  }

  const std::vector<PlanTask> plan_tasks = decode_plan_tasks(arguments);
  if (plan_tasks.empty()) return no_plan(context);
  std::vector<AtomId> added;
  added.reserve(plan_tasks.size());
  for (std::size_t j = 0; j < plan_tasks.size(); ++j) {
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
