// The single interface through which the agent runtime and the host ask a
// language model for a completion, whatever serves it.
//
// A client posts at most one request per `complete` and never retries or
// waits; the caller decides from the error's `retryable` and `retry_after`.
// Clients are shared by reference count and may be called from several
// threads at once; they keep no state between calls (the mock's queue of
// scripted answers excepted). The slot order below is fixed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "llm/client_descriptor.h"
#include "llm/completion_request.h"
#include "llm/completion_response.h"
#include "llm/llm_error.h"

namespace roz::llm {

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  virtual std::expected<CompletionResponse, LlmClientError> complete(const CompletionRequest& request) const = 0;
  virtual std::string_view model_id() const = 0;
  virtual ClientDescriptor describe() const = 0;
  virtual bool supports_structured_output() const = 0;
  // An estimate for budgeting and display, not a tokenizer.
  virtual std::uint64_t count_tokens(std::span<const LlmMessage> messages) const = 0;
};

}  // namespace roz::llm
