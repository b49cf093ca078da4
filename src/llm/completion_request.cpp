#include "llm/completion_request.h"

namespace roz::llm {

std::string_view effort_text(Effort effort) {
  switch (effort) {
    case Effort::Low: return "low";
    case Effort::Medium: return "medium";
    case Effort::High: return "high";
    case Effort::Max: return "max";
  }
  return "low";
}

CompletionRequest with_tools(CompletionRequest request, std::vector<ToolDef> tools) {
  request.tools = std::move(tools);
  return request;
}

}  // namespace roz::llm
