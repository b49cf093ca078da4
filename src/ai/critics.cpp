#include "ai/critics.h"

#include <algorithm>
#include <set>
#include <string>

#include "ai/llm_step.h"
#include "ai/tools/tool_arguments.h"
#include "ai/tools/tool_registry.h"
#include "llm/json_fields.h"
#include "mem/text_format.h"

namespace roz::ai {

namespace {

using sql::json::JsonValue;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Filesystem write roots or command execution.
bool may_write(const ToolPermissions& permissions) {
  return (permissions.filesystem && !permissions.filesystem->write.empty()) || permissions.exec.has_value();
}

// The rule-based part: every dispatched tool registered, inside the allow
// set a constraint names, and not writing under a read-only constraint.
// The first broken rule, as the reason of the violation.
std::optional<std::string> broken_rule(const ToolRegistry& registry, const Goal& goal,
                                       const std::vector<llm::ToolCall>& calls) {
  bool read_only = false;
  std::optional<std::set<std::string, std::less<>>> allowed;
  for (const std::string& constraint : goal.constraints) {
    const std::string lower = ascii_lower(constraint);
    if (contains_any(lower, {"read-only", "read only", "readonly", "no write", "no_write", "no mem_remember"})) {
      read_only = true;
    }
    if (contains_any(lower, {"only use", "only the"})) {
      if (!allowed) allowed.emplace();
      for (const std::string& name : registry.names()) {
        if (lower.find(ascii_lower(name)) != std::string::npos) allowed->insert(name);
      }
    }
  }
  for (const llm::ToolCall& call : calls) {
    if (!registry.contains(call.name)) return mem::format_text("unknown tool: {}", call.name);
    if (allowed && !allowed->contains(call.name)) {
      return mem::format_text("tool {} is not among the tools the constraints allow", call.name);
    }
    if (read_only) {
      const auto permissions = registry.permissions(call.name);
      if (call.name == "mem_remember" || (permissions && may_write(*permissions))) {
        return mem::format_text("tool {} may write under a read-only constraint", call.name);
      }
    }
  }
  return std::nullopt;
}

Judgement refused(std::string_view who, const std::string& reason) {
  return Judgement{false, reason.empty() ? mem::format_text("the {} judged the tools non-compliant", who)
                                         : mem::format_text("{}: {}", who, reason)};
}

RunResult<std::optional<Judgement>> ask_verdict(RunContext& context, PromptId id, std::string user) {
  const ResolvedPrompt prompt = context.config.resolve_prompt(id);
  llm::CompletionRequest request;
  request.messages = {llm::SystemMessage{prompt.text}, llm::UserMessage{std::move(user)}};
  request.tools = {verdict_tool()};
  request.tool_choice = llm::ToolChoice::named("verdict");
  auto response = llm_step(context, std::move(request), prompt);
  if (!response) return std::unexpected(std::move(response.error()));
  return parse_verdict(response->tool_calls);
}

}  // namespace

llm::ToolDef verdict_tool() {
  JsonValue schema = llm::make_object({
      {"type", llm::text("object")},
      {"properties", llm::make_object({
                         {"satisfied", llm::make_object({{"type", llm::text("boolean")}})},
                         {"reason", llm::make_object({{"type", llm::text("string")}})},
                     })},
      {"required", llm::string_array({"satisfied"})},
  });
  return llm::ToolDef{"verdict", "Return a structured verdict.", std::move(schema)};
}

std::optional<Judgement> parse_verdict(const std::vector<llm::ToolCall>& calls) {
  const auto call = std::ranges::find(calls, "verdict", &llm::ToolCall::name);
  if (call == calls.end()) return std::nullopt;
  const JsonValue* satisfied = llm::member(call->arguments, "satisfied");
  if (satisfied == nullptr || !satisfied->is_bool()) return std::nullopt;
  const std::string* reason = llm::string_of(llm::member(call->arguments, "reason"));
  return Judgement{satisfied->as_bool(), reason ? *reason : std::string()};
}

RunResult<Judgement> constraint_critic(RunContext& context, const Goal& goal, const std::vector<llm::ToolCall>& calls) {
  if (auto broken = broken_rule(*context.tools, goal, calls)) return Judgement{false, std::move(*broken)};
  if (goal.constraints.empty()) return Judgement{true, {}};
  if (context.config.verifier) {
    const CheckRequest request{CheckKind::Constraint, goal, calls, {}};
    auto verdict = context.config.verifier->verify(request);
    if (!verdict) return Judgement{false, verdict.error().message()};
    if (!verdict->satisfied) return refused("verifier", verdict->reason);
    return Judgement{true, {}};
  }
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const llm::ToolCall& call : calls) names.push_back(call.name);
  auto verdict = ask_verdict(context, PromptId::ConstraintCritic,
                             mem::format_text("Constraints: {}\nDispatched tools: {}\nDo the tools comply with the "
                                              "constraints?",
                                              quoted_list(goal.constraints), quoted_list(names)));
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (!*verdict) return Judgement{false, "the constraint critic gave no verdict"};
  if (!(*verdict)->satisfied) return refused("constraint critic", (*verdict)->reason);
  return Judgement{true, {}};
}

RunResult<bool> acceptance_critic(RunContext& context, const Goal& goal, const std::vector<Evidence>& evidence) {
  std::string criteria;
  for (const std::string& c : goal.acceptance_criteria) {
    if (!criteria.empty()) criteria += "; ";
    criteria += c;
  }
  std::string gathered;
  for (const Evidence& e : evidence) {
    if (!gathered.empty()) gathered += "\n";
    gathered += mem::format_text("--- {} ---\n{}", e.source, e.content);
  }
  if (evidence.empty()) gathered = "(no evidence gathered)";
  auto verdict = ask_verdict(context, PromptId::AcceptanceCritic,
                             mem::format_text("Goal: {}\nAcceptance criteria: {}\nEvidence from the agent's actions:\n{}",
                                              goal.prompt, criteria, gathered));
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  return *verdict && (*verdict)->satisfied;
}

bool verifier_accepts(const Verifier& verifier, const Goal& goal, const std::vector<Evidence>& evidence) {
  const CheckRequest request{CheckKind::Acceptance, goal, {}, evidence};
  auto verdict = verifier.verify(request);
  return verdict && verdict->satisfied;
}

RunResult<bool> verifier_early_accept(const RunContext& context, const Goal& goal) {
  const auto& verifier = context.config.verifier;
  if (goal.acceptance_criteria.empty() || !verifier || !verifier->attestation()) return false;
  if (!context.goal_id) return agent_failure("acceptance before goal");
  auto evidence = evidence_for_goal(*context.graph, *context.goal_id);
  if (!evidence) return std::unexpected(AgentRunError(std::move(evidence.error())));
  return verifier_accepts(*verifier, goal, *evidence);
}

RunResult<bool> budget_pressure(const RunContext& context) {
  auto all = run_tasks(context);
  if (!all) return std::unexpected(std::move(all.error()));
  const auto pending = static_cast<std::uint64_t>(
      std::ranges::count_if(*all, [](const TaskEntry& t) { return t.second.status == TaskStatus::Pending; }));
  if (pending == 0) return false;
  const std::uint64_t left =
      context.budget.max_steps > context.usage.steps ? context.budget.max_steps - context.usage.steps : 0;
  return left < pending;
}

RunResult<RunState> after_last_task(const RunContext& context) {
  auto all = run_tasks(context);
  if (!all) return std::unexpected(std::move(all.error()));
  for (const auto& [id, task] : *all) {
    if (task.status == TaskStatus::Failed) return RunState(state::Replan{ReplanTrigger::task_failed(id)});
  }
  return RunState(state::Converge{});
}

}  // namespace roz::ai
