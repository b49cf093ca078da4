// The common body of the chat-completions clients: the five operations over
// one immutable configuration. The concrete client types differ only in
// their settings and in whether their key is a secret.
#pragma once

#include "llm/llm_client.h"
#include "llm/openai/chat_client_config.h"

namespace roz::llm {

class ChatClient : public LlmClient {
 public:
  std::expected<CompletionResponse, LlmClientError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return config_.model; }
  ClientDescriptor describe() const override;
  bool supports_structured_output() const override { return config_.structured_outputs; }
  std::uint64_t count_tokens(std::span<const LlmMessage> messages) const override;

  const ChatClientConfig& config() const { return config_; }

 protected:
  ChatClient(ChatClientConfig config, bool key_is_secret)
      : config_(std::move(config)), key_is_secret_(key_is_secret) {}

 private:
  ChatClientConfig config_;
  bool key_is_secret_;
};

}  // namespace roz::llm
