// The one road from an agent run to a language model, and the message list
// of a subtask turn.
//
// `llm_step` applies the agent's sampling settings, tests the call budget
// before the call, records the call as an llm_trace atom (which also folds
// its usage into the run), and only then reports a client failure as the
// model-call error; a call that succeeded is tested against the budget
// again, then a refusal-like finish is an error. Every call that reached
// the client is recorded, whatever its outcome.
#pragma once

#include <string_view>
#include <vector>

#include "ai/agent_run_error.h"
#include "ai/prompt_library.h"
#include "ai/run_context.h"
#include "llm/completion_request.h"
#include "llm/completion_response.h"

namespace roz::ai {

RunResult<llm::CompletionResponse> llm_step(RunContext& context, llm::CompletionRequest request,
                                            const ResolvedPrompt& prompt);

// [system, user, then copies of `earlier`]. The user text holds the goal's
// prompt (left out when the goal is unset, absent or unreadable), the
// recalled context when recall_context_k is above 0, and the subtask.
RunResult<std::vector<llm::LlmMessage>> subtask_messages(const RunContext& context, std::string_view description,
                                                         std::string_view system_text,
                                                         const std::vector<llm::LlmMessage>& earlier);

// The conversation extended by the assistant's turn (its text and calls)
// and one tool message per executed call.
std::vector<llm::LlmMessage> append_tool_turn(std::vector<llm::LlmMessage> conversation, std::string_view reply_text,
                                              const std::vector<llm::ToolCall>& calls,
                                              const std::vector<ToolOutcome>& results);

}  // namespace roz::ai
