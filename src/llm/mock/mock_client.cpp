#include "llm/mock/mock_client.h"

#include "llm/token_estimate.h"

namespace roz::llm {

MockLlmClient::MockLlmClient() { responses_.push_back({"mock", {}, std::nullopt, FinishReason::Stop}); }

std::expected<CompletionResponse, LlmClientError> MockLlmClient::complete(const CompletionRequest&) const {
  std::optional<CompletionResponse> next;
  {
    std::lock_guard lock(mutex_);
    if (!responses_.empty()) {
      next = std::move(responses_.front());
      responses_.pop_front();
    }
  }
  if (!next) return std::unexpected(LlmClientError::backend("mock: no scripted responses left"));
  return *std::move(next);
}

std::uint64_t MockLlmClient::count_tokens(std::span<const LlmMessage> messages) const {
  return estimate_tokens(messages);
}

}  // namespace roz::llm
