#include "llm/token_estimate.h"

#include <algorithm>

#include "sql/json/json_render.h"

namespace roz::llm {

std::uint64_t estimate_tokens(std::span<const LlmMessage> messages) {
  if (messages.empty()) return 0;
  std::uint64_t bytes = 0;
  for (const LlmMessage& message : messages) {
    if (const auto* m = std::get_if<SystemMessage>(&message)) {
      bytes += m->text.size();
    } else if (const auto* m = std::get_if<UserMessage>(&message)) {
      bytes += m->text.size();
    } else if (const auto* m = std::get_if<AssistantMessage>(&message)) {
      bytes += m->content.size();
      for (const ToolCall& call : m->tool_calls) {
        bytes += call.name.size() + sql::json::to_json_text(call.arguments).size();
      }
    } else {
      // The call id is not read by the model as text.
      bytes += std::get<ToolMessage>(message).content.size();
    }
  }
  return std::max<std::uint64_t>(bytes / 4, messages.size());
}

}  // namespace roz::llm
