// MockEmbedder: the deterministic hashed bag-of-words embedder. Each word
// (a run between Unicode white space, compared as its exact bytes) adds 1
// to the component its 64-bit FNV-1a hash selects modulo the dimension;
// vectors are word counts, not normalised. Immutable, so it may be shared
// by any number of threads; query and passage vectors are the same.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "mem/embedder.h"

namespace roz::mem {

class MockEmbedder final : public Embedder {
 public:
  MockEmbedder(std::size_t dim, Metric metric) : dim_(dim), metric_(metric) {}

  std::size_t dim() const override { return dim_; }
  Metric metric() const override { return metric_; }
  std::string_view model_id() const override { return "mock-fnv1a-bow-v1"; }
  std::expected<std::vector<std::vector<float>>, EmbedFailure> embed_with_cancel(
      std::span<const std::string> texts, const buffer::SharedCancelToken& token) override;

  std::vector<float> embed_one(std::string_view text) const;

 private:
  std::size_t dim_;
  Metric metric_;
};

std::uint64_t fnv1a_64(std::string_view bytes);

}  // namespace roz::mem
