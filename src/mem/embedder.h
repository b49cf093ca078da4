// Embedder: the caller's embedding model, as the engine sees it. A region
// is bound to one embedder's identity (dimension, metric, model id) when
// it is created or attached; the attachment keeps a shared reference.
// Implementations are shared between threads and must allow concurrent
// calls; they only read the cancel token. The engine tests the token
// itself before and after every call, so a model that ignores it still
// ends a cancelled operation.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/cancel_token.h"
#include "mem/memory_error.h"
#include "mem/metric.h"

namespace roz::mem {

// The failure of a model call (embedder or reranker): interrupted by the
// cancel token, or a backend failure with its message.
struct EmbedError {
  // Absent: the call was cancelled.
  std::optional<std::string> message;

  static EmbedError interrupted() { return EmbedError{}; }
  static EmbedError backend(std::string message) { return EmbedError{std::move(message)}; }
  bool is_interrupted() const { return !message.has_value(); }
  // "embedding operation interrupted" or "embedding backend error: {}".
  std::string text() const;
  bool operator==(const EmbedError&) const = default;
};

// The name the first callers knew it by.
using EmbedFailure = EmbedError;

// A failed model call as the engine reports it: the cancel ("the operation
// was cancelled") when `token` is set by the time the call returned, so a
// model that stopped for it reads as the cancel it was; otherwise
// EmbeddingBackend with the model's text, "embedding operation
// interrupted" for a model that said it was interrupted with no cancel.
MemoryError model_call_failure(EmbedError error, const buffer::SharedCancelToken& token);

using EmbedResult = std::expected<std::vector<std::vector<float>>, EmbedError>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::size_t dim() const = 0;
  virtual Metric metric() const = 0;
  // Borrowed for the call; the engine copies what it keeps.
  virtual std::string_view model_id() const = 0;
  // Passage side: one vector per text, in order.
  virtual EmbedResult embed_with_cancel(std::span<const std::string> texts, const buffer::SharedCancelToken& token) = 0;
  // Query side; a model with symmetric embeddings keeps this default.
  virtual EmbedResult embed_queries_with_cancel(std::span<const std::string> texts,
                                                const buffer::SharedCancelToken& token) {
    return embed_with_cancel(texts, token);
  }

  EmbedResult embed(std::span<const std::string> texts) { return embed_with_cancel(texts, nullptr); }
  EmbedResult embed_queries(std::span<const std::string> texts) { return embed_queries_with_cancel(texts, nullptr); }
};

}  // namespace roz::mem
