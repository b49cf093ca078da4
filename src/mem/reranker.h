// Reranker: the caller's relevance model, which scores passages against a
// query. The engine holds at most one, shared by reference count; it must
// allow concurrent calls and only reads the cancel token.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "buffer/cancel_token.h"
#include "mem/embedder.h"

namespace roz::mem {

using RerankResult = std::expected<std::vector<float>, EmbedError>;

class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual std::string_view model_id() const = 0;
  // One finite score per passage, in order; higher is more relevant, the
  // scale is the model's. Passages are borrowed for the call.
  virtual RerankResult rerank_with_cancel(std::string_view query, std::span<const std::string_view> passages,
                                          const buffer::SharedCancelToken& token) = 0;

  RerankResult rerank(std::string_view query, std::span<const std::string_view> passages) {
    return rerank_with_cancel(query, passages, nullptr);
  }
};

}  // namespace roz::mem
