// Embedder: the caller's embedding model, as the engine sees it. A region
// is bound to one embedder's identity (dimension, metric, model id) when
// it is created or attached; the attachment keeps a shared reference.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/cancel_token.h"
#include "mem/metric.h"

namespace roz::mem {

struct EmbedFailure {
  // Absent: the call was cancelled.
  std::optional<std::string> message;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::size_t dim() const = 0;
  virtual Metric metric() const = 0;
  // Borrowed for the call; the engine copies what it keeps.
  virtual std::string_view model_id() const = 0;
  // One vector per text.
  virtual std::expected<std::vector<std::vector<float>>, EmbedFailure> embed_with_cancel(
      std::span<const std::string> texts, const buffer::SharedCancelToken& token) = 0;
};

}  // namespace roz::mem
