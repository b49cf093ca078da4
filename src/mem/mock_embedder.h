// MockEmbedder: a deterministic hashed bag of words that needs no files and
// no network. Each white-space word adds 1.0 to component (FNV-1a 64 of its
// bytes) mod dim; vectors are not normalised. Query and passage embeddings
// are the same. Immutable, so concurrent calls need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mem/embedder.h"

namespace roz::mem {

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

class MockEmbedder final : public Embedder {
 public:
  static constexpr std::string_view kModelId = "mock-fnv1a-bow-v1";

  MockEmbedder(std::size_t dim, Metric metric) : dim_(dim), metric_(metric) {}

  std::size_t dim() const override { return dim_; }
  Metric metric() const override { return metric_; }
  std::string_view model_id() const override { return kModelId; }
  EmbedResult embed_with_cancel(std::span<const std::string> texts, const buffer::SharedCancelToken& token) override;

 private:
  std::size_t dim_;
  Metric metric_;
};

}  // namespace roz::mem
