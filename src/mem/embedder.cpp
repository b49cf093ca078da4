#include "mem/embedder.h"

namespace roz::mem {

std::string EmbedError::text() const {
  if (!message) return "embedding operation interrupted";
  return "embedding backend error: " + *message;
}

}  // namespace roz::mem
