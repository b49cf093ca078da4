// MockReranker: a deterministic token-overlap counter. A passage scores the
// number of its white-space words that equal some query word byte for
// byte (every occurrence counts); a query without words scores 0.0.
#pragma once

#include <string_view>

#include "mem/reranker.h"

namespace roz::mem {

class MockReranker final : public Reranker {
 public:
  static constexpr std::string_view kModelId = "mock-reranker";

  std::string_view model_id() const override { return kModelId; }
  RerankResult rerank_with_cancel(std::string_view query, std::span<const std::string_view> passages,
                                  const buffer::SharedCancelToken& token) override;
};

}  // namespace roz::mem
