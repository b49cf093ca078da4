#include "mem/mock_reranker.h"

#include <gtest/gtest.h>

namespace roz::mem {
namespace {

TEST(MockReranker, CountsPassageWordsThatMatchAQueryWord) {
  MockReranker r;
  const std::string_view passages[] = {"the red red fox", "blue", "", "Red fox"};
  auto scores = r.rerank("red fox", passages);
  ASSERT_TRUE(scores);
  EXPECT_EQ(*scores, (std::vector<float>{3.0f, 0.0f, 0.0f, 1.0f}));
  auto blank = r.rerank(" \u3000 ", passages);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, std::vector<float>(4, 0.0f));
  EXPECT_EQ(r.model_id(), "mock-reranker");

  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  auto stopped = r.rerank_with_cancel("red", passages, token);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
}

}  // namespace
}  // namespace roz::mem
