#include "ai/agent_run_error.h"

#include "mem/text_format.h"

namespace roz::ai {

std::uint16_t AgentRunError::tag() const {
  if (const auto* graph = std::get_if<GraphError>(&value_)) return graph->tag();
  return static_cast<std::uint16_t>(GraphError::kKinds + value_.index() - 1);
}

std::string AgentRunError::message() const {
  switch (value_.index()) {
    case 0: return std::get<GraphError>(value_).message();
    case 1: {
      const auto& e = std::get<TracePersistFailed>(value_);
      // A cancel while writing a trace is told as the cancel; what the run
      // kept still travels with the error.
      if (e.error.is_cancel()) return mem::MemoryError::interrupted().message();
      return mem::format_text("failed to persist LLM traces ({} confirmed; {} retained)", e.persisted, e.retained.size());
    }
    case 2: return std::get<ModelCall>(value_).error.message();
    case 3: return std::get<Budget>(value_).stop.message();
    default: return mem::format_text("agent: {}", std::get<Agent>(value_).text);
  }
}

}  // namespace roz::ai
