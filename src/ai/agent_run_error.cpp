#include "ai/agent_run_error.h"

#include "mem/text_format.h"

namespace roz::ai {
namespace {

// The report of memory that ran out, when that is what stopped a trace's
// write, by whichever layer carried it up.
const io::IoError* ran_out_of_memory(const GraphError& error) {
  const auto* memory = error.get_if<mem::MemoryError>();
  if (memory == nullptr) return nullptr;
  if (const auto* sql = memory->get_if<mem::MemoryError::Sql>()) {
    const io::StorageError* wrapped = sql->error.storage_error();
    return wrapped != nullptr ? wrapped->ran_out_of_memory() : nullptr;
  }
  if (const auto* storage = memory->get_if<mem::MemoryError::Storage>()) return storage->error.ran_out_of_memory();
  if (const auto* io = memory->get_if<mem::MemoryError::Io>()) {
    return io->error.kind() == io::IoErrorKind::OutOfMemory ? &io->error : nullptr;
  }
  return nullptr;
}

}  // namespace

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
      std::string text =
          mem::format_text("failed to persist LLM traces ({} confirmed; {} retained)", e.persisted, e.retained.size());
      // Memory that ran out is said so: the class stays, for its record.
      if (const io::IoError* report = ran_out_of_memory(e.error)) text += ": " + report->message();
      return text;
    }
    case 2: return std::get<ModelCall>(value_).error.message();
    case 3: return std::get<Budget>(value_).stop.message();
    default: return mem::format_text("agent: {}", std::get<Agent>(value_).text);
  }
}

}  // namespace roz::ai
