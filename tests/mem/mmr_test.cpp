#include "mem/mmr.h"

#include <gtest/gtest.h>

namespace roz::mem {
namespace {

TEST(Mmr, LambdaOneIsRelevanceOrderAndZeroIsDiversity) {
  const std::vector<float> query = {1, 0};
  // Relevance (cosine to the query) falls with the index: 1, 0.99.., 0.70.., 0.
  const std::vector<std::vector<float>> vectors = {{1, 0}, {1, 0.1f}, {1, 1}, {0, 1}};
  auto relevance = mmr_pick(query, vectors, 4, 1.0f, nullptr);
  ASSERT_TRUE(relevance);
  EXPECT_EQ(*relevance, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Diversity only: after the first pick, the least similar to the picks.
  auto diverse = mmr_pick(query, vectors, 3, 0.0f, nullptr);
  ASSERT_TRUE(diverse);
  EXPECT_EQ(*diverse, (std::vector<std::size_t>{0, 3, 2}));
}

TEST(Mmr, TiesPickTheEarlierAndDuplicatesComeLater) {
  const std::vector<float> query = {1, 1};
  const std::vector<std::vector<float>> vectors = {{1, 0}, {1, 0}, {0, 1}, {0, 0}};
  auto picks = mmr_pick(query, vectors, 4, 0.5f, nullptr);
  ASSERT_TRUE(picks);
  // 0 and 2 tie on relevance; 1 duplicates 0; the zero vector is 0 to everything.
  EXPECT_EQ(*picks, (std::vector<std::size_t>{0, 2, 3, 1}));
  EXPECT_EQ(*mmr_cosine(vectors[3], query, nullptr), 0.0);
  EXPECT_TRUE(mmr_pick(query, {}, 4, 0.5f, nullptr)->empty());
  EXPECT_TRUE(mmr_pick(query, vectors, 0, 0.5f, nullptr)->empty());
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  EXPECT_EQ(mmr_pick(query, vectors, 2, 0.5f, token).error().message(), "the operation was cancelled");
}

TEST(Mmr, WorkLimitsAtTheirEdges) {
  struct Case {
    Metric metric;
    std::uint64_t fetch_k, k, dim;
    const char* error;  // null: admitted
  };
  const Case cases[] = {
      {Metric::L2, 20, 4, 8, "MMR recall currently requires a cosine region"},
      {Metric::Inner, 20, 4, 8, "MMR recall currently requires a cosine region"},
      {Metric::Cosine, 4096, 4, 2048, "MMR candidate-vector bytes exceeds the work limit of 16777216"},
      {Metric::Cosine, 4096, 4, 1024, nullptr},  // exactly 16777216 bytes
      {Metric::Cosine, 4096, 20, 1024, "MMR similarity components exceeds the work limit of 67108864"},
      {Metric::Cosine, 4096, 16, 1024, nullptr},  // exactly 2^26 components
      {Metric::Cosine, ~0ull, 4, 8, "MMR candidate-vector size overflow"},
  };
  for (const Case& c : cases) {
    const Status s = check_mmr_work(c.metric, c.fetch_k, c.k, c.dim);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.error;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  EXPECT_EQ(check_mmr_request(0.5f, 4097).error().message(), "MMR candidate count exceeds the work limit of 4096");
  EXPECT_EQ(check_mmr_request(1.5f, 20).error().message(), "MMR lambda must be finite and between 0 and 1");
  EXPECT_TRUE(check_mmr_request(1.0f, 4096));
}

}  // namespace
}  // namespace roz::mem
