// Trace persistence: every model call of a run or search ends as one
// immutable llm_trace atom, tagged with the provenance of the system
// prompt in force, so the run can be audited and replayed call for call.
//
// A batch is accounted into the usage before anything is written, so the
// usage is complete even when a write fails; the records not written travel
// back in the error, each with its request hash and provenance, for the host
// to persist itself. Finish reasons are written capitalised ("ToolUse"),
// the form the replay client reads back.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "ai/agent_run_error.h"
#include "ai/belief_graph.h"
#include "ai/llm_call_record.h"
#include "ai/prompt_library.h"

namespace roz::ai {

// {node, version, hash, source} of the resolved prompt.
sql::json::JsonValue prompt_provenance(const ResolvedPrompt& prompt);
// The recorded form of the call's outcome (response or error).
sql::json::JsonValue trace_response(const LlmCallRecord& record);
// The response's valid cost; 0.0 for a request refused before sending.
std::optional<double> trace_cost(const LlmCallRecord& record);

// "Stop", "Length", "ToolUse", "Refusal", "ContentFilter", "Error".
std::string_view trace_finish_reason(llm::FinishReason reason);

RunResult<void> persist_llm_calls(Usage& usage, std::vector<LlmCallRecord> records, const ResolvedPrompt& prompt,
                                  const BeliefGraph& graph, std::chrono::steady_clock::time_point run_start);

}  // namespace roz::ai
