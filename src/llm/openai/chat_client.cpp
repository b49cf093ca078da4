#include "llm/openai/chat_client.h"

#include "llm/openai/chat_completions.h"
#include "llm/token_estimate.h"

namespace roz::llm {

std::expected<CompletionResponse, LlmClientError> ChatClient::complete(const CompletionRequest& request) const {
  return chat_complete(config_, request, key_is_secret_);
}

ClientDescriptor ChatClient::describe() const { return chat_descriptor(config_); }

std::uint64_t ChatClient::count_tokens(std::span<const LlmMessage> messages) const {
  return estimate_tokens(messages);
}

}  // namespace roz::llm
