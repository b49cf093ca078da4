#include "mcp/server/memory/tool_error.h"

namespace roz::mcp {

namespace {

bool cancelled_or_busy(const io::StorageError& storage) {
  return storage.is<io::StorageError::Interrupted>() || storage.is<io::StorageError::RegionInUse>() ||
         storage.is<io::StorageError::AtomInUse>();
}

}  // namespace

bool is_refusal(const mem::MemoryError& error) {
  using Kind = mem::MemoryError::Kind;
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
      return true;
    case Kind::Storage:
      return cancelled_or_busy(error.get_if<mem::MemoryError::Storage>()->error);
    case Kind::Sql: {
      const io::StorageError* storage = error.get_if<mem::MemoryError::Sql>()->error.storage_error();
      return storage != nullptr && cancelled_or_busy(*storage);
    }
    case Kind::EmbeddingBackend:
      // The interrupted form carries no message.
      return !error.get_if<mem::MemoryError::EmbeddingBackend>()->message.has_value();
    case Kind::Io:
    case Kind::Invalid:
      break;
  }
  return false;
}

McpToolError memory_error_to_tool_error(const mem::MemoryError& error) {
  return McpToolError{is_refusal(error) ? McpToolError::Kind::Failed : McpToolError::Kind::Internal, error.message()};
}

}  // namespace roz::mcp
