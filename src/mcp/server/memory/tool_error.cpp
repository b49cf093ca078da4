#include "mcp/server/memory/tool_error.h"

namespace roz::mcp {

McpToolError memory_error_to_tool_error(const mem::MemoryError& error) {
  using Kind = mem::MemoryError::Kind;
  bool failed = false;
  switch (error.kind()) {
    case Kind::RegionForgotten:
    case Kind::RegionNotFound:
    case Kind::RegionNotAttached:
    case Kind::LinkCycle:
    case Kind::AtomNotLive:
    case Kind::AtomNotMutable:
    case Kind::IdempotencyConflict:
    case Kind::DimMismatch:
    case Kind::MetricMismatch:
    case Kind::ModelMismatch:
    case Kind::ReadLimitExceeded:
    case Kind::WorkLimitExceeded:
      failed = true;
      break;
    case Kind::Storage: {
      const auto& storage = error.get_if<mem::MemoryError::Storage>()->error;
      failed = storage.is<io::StorageError::Interrupted>() || storage.is<io::StorageError::RegionInUse>() ||
               storage.is<io::StorageError::AtomInUse>();
      break;
    }
    case Kind::Sql:
    case Kind::EmbeddingBackend:
    case Kind::Io:
    case Kind::Invalid:
      break;
  }
  return McpToolError{failed ? McpToolError::Kind::Failed : McpToolError::Kind::Internal, error.message()};
}

}  // namespace roz::mcp
