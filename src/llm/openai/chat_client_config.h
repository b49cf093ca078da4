// The settings of a chat-completions client, fixed by the provider factory
// and never changed afterwards. The three switches are independent:
// `request_effort` admits a per-request effort (low, medium, high),
// `structured_outputs` a strict JSON-schema response format, `priced` a
// dollar cost for models with a known price.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "llm/http/transport.h"

namespace roz::llm {

inline constexpr std::string_view kRequestEffortProfile = "reasoning-effort-low-medium-high-v1";

struct ChatClientConfig {
  std::string model;
  std::string base_url;
  std::string api_key;  // sent as a bearer token, also when empty
  std::optional<std::string> reasoning_effort;  // sent when a request has no effort of its own
  std::string_view max_tokens_field = "max_tokens";  // or "max_completion_tokens"
  std::string_view provider = "openai";              // "openai", "gemini" or "ollama"
  Transport transport;
  bool request_effort = false;
  bool structured_outputs = false;
  bool priced = false;
};

}  // namespace roz::llm
