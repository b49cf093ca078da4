// The client of a local Ollama server: the chat-completions client with the
// "ollama" settings. Its key is a fixed placeholder that the server
// ignores, so it may go over plain http to whatever host the user names.
#pragma once

#include "llm/openai/chat_client.h"

namespace roz::llm {

inline constexpr std::string_view kOllamaPlaceholderKey = "ollama";
inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://localhost:11434/v1";

class OllamaClient final : public ChatClient {
 public:
  explicit OllamaClient(ChatClientConfig config) : ChatClient(std::move(config), false) {}
};

}  // namespace roz::llm
