// The OpenAI-compatible chat-completions client ("openai", "gemini"). Its
// key is a secret: it is never sent over plain http to a host that is not
// loopback.
#pragma once

#include "llm/openai/chat_client.h"

namespace roz::llm {

class OpenAiClient final : public ChatClient {
 public:
  explicit OpenAiClient(ChatClientConfig config) : ChatClient(std::move(config), true) {}
};

}  // namespace roz::llm
