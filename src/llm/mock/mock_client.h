// A client that answers from a queue of scripted responses, with no key
// and no network. It starts with one response (content "mock", finish
// reason stop) and the queue only shrinks; of concurrent calls exactly one
// gets each response.
#pragma once

#include <deque>
#include <mutex>

#include "llm/llm_client.h"

namespace roz::llm {

class MockLlmClient final : public LlmClient {
 public:
  MockLlmClient();

  std::expected<CompletionResponse, LlmClientError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return "mock"; }
  ClientDescriptor describe() const override { return ClientDescriptor::in_process(); }
  bool supports_structured_output() const override { return false; }
  std::uint64_t count_tokens(std::span<const LlmMessage> messages) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::deque<CompletionResponse> responses_;
};

}  // namespace roz::llm
