#include "ai/llm_step.h"

#include "ai/evidence.h"
#include "ai/metered_completion.h"
#include "ai/trace_persistence.h"
#include "mem/text_format.h"

namespace roz::ai {

namespace {

std::unexpected<AgentRunError> budget_failure(const BudgetStop& stop) {
  return std::unexpected(AgentRunError(AgentRunError::Budget{stop}));
}

std::unexpected<AgentRunError> backend_failure(std::string text) {
  return std::unexpected(AgentRunError(AgentRunError::ModelCall{llm::LlmClientError::backend(std::move(text))}));
}

}  // namespace

RunResult<llm::CompletionResponse> llm_step(RunContext& context, llm::CompletionRequest request,
                                            const ResolvedPrompt& prompt) {
  request.temperature = context.config.temperature;
  request.seed = context.config.seed;
  context.usage.wall_secs = whole_seconds_since(context.started);
  if (auto check = call_check(context.usage, context.budget); !check) return budget_failure(check.error());

  LlmCallRecord record{request, std::string(context.client->model_id()), context.client->describe(),
                       context.client->complete(request), 1};
  auto outcome = record.outcome;
  std::vector<LlmCallRecord> records;
  records.push_back(std::move(record));
  if (auto persisted = persist_llm_calls(context.usage, std::move(records), prompt, *context.graph, context.started);
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  // A failed call ends the run with its own error: the usage it leaves
  // unknown would otherwise stop the run as a usage problem and hide why.
  // A call the wall cap cut off ends it with the wall stop.
  context.usage.wall_secs = whole_seconds_since(context.started);
  if (!outcome) {
    if (cut_off_by_wall(outcome.error(), context.usage, context.budget)) {
      return budget_failure(BudgetStop::exceeded(BudgetCap::Wall));
    }
    return std::unexpected(AgentRunError(AgentRunError::ModelCall{std::move(outcome.error())}));
  }
  if (auto check = call_check(context.usage, context.budget); !check) return budget_failure(check.error());

  switch (outcome->finish_reason) {
    case llm::FinishReason::Refusal: return backend_failure("provider refused the request");
    case llm::FinishReason::ContentFilter: return backend_failure("provider filtered the response content");
    case llm::FinishReason::Error: return backend_failure("provider reported an error disposition");
    case llm::FinishReason::ToolUse:
      if (outcome->tool_calls.empty()) return backend_failure("provider reported tool use without a dispatchable tool call");
      break;
    case llm::FinishReason::Stop:
    case llm::FinishReason::Length: break;
  }
  return std::move(*outcome);
}

RunResult<std::vector<llm::LlmMessage>> subtask_messages(const RunContext& context, std::string_view description,
                                                         std::string_view system_text,
                                                         const std::vector<llm::LlmMessage>& earlier) {
  std::string user;
  if (context.goal_id) {
    auto goal = get_goal(*context.graph, *context.goal_id);
    if (goal && *goal) user += mem::format_text("Goal: {}\n", (*goal)->prompt);
  }
  if (context.config.recall_context_k > 0) {
    auto hits = recall_relevant(*context.graph, description, context.config.recall_context_k,
                                context.config.recall_context);
    if (!hits) return std::unexpected(AgentRunError(std::move(hits.error())));
    if (!hits->empty()) {
      user += "Relevant context:\n";
      for (const mem::AtomHit& hit : *hits) user += mem::format_text("- {}\n", hit.text);
    }
  }
  user += mem::format_text("Current subtask: {}", description);
  std::vector<llm::LlmMessage> messages;
  messages.reserve(2 + earlier.size());
  messages.emplace_back(llm::SystemMessage{std::string(system_text)});
  messages.emplace_back(llm::UserMessage{std::move(user)});
  messages.insert(messages.end(), earlier.begin(), earlier.end());
  return messages;
}

std::vector<llm::LlmMessage> append_tool_turn(std::vector<llm::LlmMessage> conversation, std::string_view reply_text,
                                              const std::vector<llm::ToolCall>& calls,
                                              const std::vector<ToolOutcome>& results) {
  conversation.emplace_back(llm::AssistantMessage{std::string(reply_text), calls});
  for (const ToolOutcome& result : results) {
    conversation.emplace_back(llm::ToolMessage{result.call.id, result.text, result.failed});
  }
  return conversation;
}

}  // namespace roz::ai
