// What a client answers: text, tool calls, token usage and why the model
// stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/completion_request.h"

namespace roz::llm {

// Absent from a response when the service reported no usable counts;
// cost_usd is absent when the model has no known price.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<double> cost_usd;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

enum class FinishReason : std::uint8_t { Stop, Length, ToolUse, Refusal, ContentFilter, Error };

// "stop", "length", "tool_use", "refusal", "content_filter", "error".
std::string_view finish_reason_text(FinishReason reason);

struct CompletionResponse {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::optional<TokenUsage> usage;
  FinishReason finish_reason = FinishReason::Stop;
  friend bool operator==(const CompletionResponse&, const CompletionResponse&) = default;
};

}  // namespace roz::llm
