// A model client for the agent runtime's tests: answers each call with the
// next scripted outcome, counts the calls and keeps the requests.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <vector>

#include "llm/llm_client.h"

namespace roz::ai::test {

using Outcome = std::expected<llm::CompletionResponse, llm::LlmClientError>;

class ScriptedClient final : public llm::LlmClient {
 public:
  explicit ScriptedClient(std::deque<Outcome> script) : script_(std::move(script)) {}

  Outcome complete(const llm::CompletionRequest& request) const override {
    ++calls_;
    requests_.push_back(request);
    if (script_.empty()) return std::unexpected(llm::LlmClientError::backend("script exhausted"));
    Outcome next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::string_view model_id() const override { return "scripted-model"; }
  llm::ClientDescriptor describe() const override { return llm::ClientDescriptor::in_process(); }
  bool supports_structured_output() const override { return false; }
  std::uint64_t count_tokens(std::span<const llm::LlmMessage>) const override { return 0; }

  std::size_t calls() const { return calls_; }
  const std::vector<llm::CompletionRequest>& requests() const { return requests_; }

 private:
  mutable std::deque<Outcome> script_;
  mutable std::size_t calls_ = 0;
  mutable std::vector<llm::CompletionRequest> requests_;
};

inline llm::CompletionResponse reply(std::string content, std::optional<llm::TokenUsage> usage) {
  llm::CompletionResponse r;
  r.content = std::move(content);
  r.usage = usage;
  return r;
}

}  // namespace roz::ai::test
