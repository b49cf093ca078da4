// Values for the LLM client tests: JSON from text, a one-message request,
// and one line per completion outcome for comparing results in tables
// ("content | calls | usage | finish" or "kind: message").
#pragma once

#include <expected>
#include <string>

#include "llm/completion_response.h"
#include "llm/llm_error.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::test {

// The text must be valid JSON.
inline sql::json::JsonValue json_value(std::string_view text) { return *sql::json::parse_json_text(text); }

inline llm::CompletionRequest user_request(std::string text) {
  llm::CompletionRequest r;
  r.messages.push_back(llm::UserMessage{std::move(text)});
  return r;
}

inline std::string response_text(const std::expected<llm::CompletionResponse, llm::LlmClientError>& result) {
  if (!result) return std::string(result.error().kind_text()) + ": " + result.error().message();
  const llm::CompletionResponse& r = *result;
  std::string out = r.content + " |";
  for (const llm::ToolCall& c : r.tool_calls) {
    out += " " + c.id + "/" + c.name + "/" + sql::json::to_json_text(c.arguments);
  }
  out += " | ";
  if (r.usage) {
    out += std::to_string(r.usage->input_tokens) + "+" + std::to_string(r.usage->output_tokens);
    if (r.usage->cost_usd) out += " $" + std::to_string(*r.usage->cost_usd);
  } else {
    out += "-";
  }
  return out + " | " + std::string(llm::finish_reason_text(r.finish_reason));
}

}  // namespace roz::test
