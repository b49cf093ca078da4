// What a caller asks of a language model: the conversation, the tools on
// offer and the sampling settings. Plain values; no client modifies one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/json/json_value.h"

namespace roz::llm {

using sql::json::JsonValue;

struct ToolCall {
  std::string id;    // may be empty
  std::string name;  // may be empty
  JsonValue arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct SystemMessage {
  std::string text;
  friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};
struct UserMessage {
  std::string text;
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
struct AssistantMessage {
  std::string content;  // may be empty
  std::vector<ToolCall> tool_calls;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
struct ToolMessage {
  std::string call_id;  // the id of the call this message answers
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolMessage&, const ToolMessage&) = default;
};

// The four kinds, in the order of their role texts "system", "user",
// "assistant", "tool".
using LlmMessage = std::variant<SystemMessage, UserMessage, AssistantMessage, ToolMessage>;

struct ToolDef {
  std::string name;
  std::string description;
  JsonValue input_schema;
  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

// Auto (the model decides), Any (it must call one of the tools), or the
// named tool it must call.
struct ToolChoice {
  enum class Mode : std::uint8_t { Auto, Any, Named };
  Mode mode = Mode::Auto;
  std::string name;  // Named only

  static ToolChoice automatic() { return {}; }
  static ToolChoice any() { return {Mode::Any, {}}; }
  static ToolChoice named(std::string name) { return {Mode::Named, std::move(name)}; }
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

enum class Effort : std::uint8_t { Low, Medium, High, Max };

// "low", "medium", "high", "max".
std::string_view effort_text(Effort effort);

struct CompletionRequest {
  std::vector<LlmMessage> messages;
  std::vector<ToolDef> tools;
  ToolChoice tool_choice;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<std::uint64_t> seed;
  std::optional<Effort> effort;
  std::optional<JsonValue> output_schema;
  std::vector<std::string> stop;
  friend bool operator==(const CompletionRequest&, const CompletionRequest&) = default;
};

// The request with its tool list replaced.
CompletionRequest with_tools(CompletionRequest request, std::vector<ToolDef> tools);

}  // namespace roz::llm
