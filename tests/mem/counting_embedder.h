// An embedder of fixed vectors that counts its calls, for the tests that
// prove a path does not embed.
#pragma once

#include "memory_fixture.h"

namespace roz::mem::test {

class CountingEmbedder : public FixedEmbedder {
 public:
  CountingEmbedder() : FixedEmbedder(4, Metric::Cosine, "test-model") {}
  std::expected<std::vector<std::vector<float>>, EmbedFailure> embed_with_cancel(
      std::span<const std::string> texts, const buffer::SharedCancelToken& token) override {
    ++calls;
    return FixedEmbedder::embed_with_cancel(texts, token);
  }
  int calls = 0;
};

}  // namespace roz::mem::test
