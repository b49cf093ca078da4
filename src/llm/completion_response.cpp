#include "llm/completion_response.h"

namespace roz::llm {

std::string_view finish_reason_text(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolUse: return "tool_use";
    case FinishReason::Refusal: return "refusal";
    case FinishReason::ContentFilter: return "content_filter";
    case FinishReason::Error: return "error";
  }
  return "error";
}

}  // namespace roz::llm
