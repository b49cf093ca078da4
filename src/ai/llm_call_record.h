// The record kept of one model call, and the accounting of its usage.
//
// A record holds full copies of the request and of the outcome, so that
// trace persistence can write it, or hand it back to the host, after the
// call is long over.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ai/budget.h"
#include "llm/client_descriptor.h"
#include "llm/completion_request.h"
#include "llm/completion_response.h"
#include "llm/llm_error.h"

namespace roz::ai {

struct LlmCallRecord {
  llm::CompletionRequest request;
  std::string model_id;
  llm::ClientDescriptor descriptor;
  std::expected<llm::CompletionResponse, llm::LlmClientError> outcome;
  std::uint32_t attempt = 1;
};

// A request refused before sending leaves the usage alone; any other
// failure, or a response without token counts, makes tokens and cost
// unavailable for good.
void account(Usage& usage, const LlmCallRecord& record);

// Whether a call's failure is the wall-time cap cutting its exchange off
// (a built-in client's exchange ends at the cap, llm/wait_interrupt.h): a
// transport failure once the usage's refreshed wall time has reached the
// cap. Such a call ends the run with the wall stop, not with its error.
bool cut_off_by_wall(const llm::LlmClientError& error, const Usage& usage, const AgentBudget& budget);

// The moment a run started at `start` reaches its wall-time cap; none for
// a cap too far off to matter.
std::optional<std::chrono::steady_clock::time_point> wall_deadline(std::chrono::steady_clock::time_point start,
                                                                   const AgentBudget& budget);

}  // namespace roz::ai
