#include "mem/embedder.h"

namespace roz::mem {

std::string EmbedError::text() const {
  if (!message) return "embedding operation interrupted";
  return "embedding backend error: " + *message;
}

MemoryError model_call_failure(EmbedError error, const buffer::SharedCancelToken& token) {
  if (buffer::is_cancelled(token)) return MemoryError::interrupted();
  return MemoryError::EmbeddingBackend{std::move(error.message)};
}

}  // namespace roz::mem
