// The record kept of one model call, and the accounting of its usage.
//
// A record holds full copies of the request and of the outcome, so that
// trace persistence can write it, or hand it back to the host, after the
// call is long over.
#pragma once

#include <cstdint>
#include <expected>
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

}  // namespace roz::ai
