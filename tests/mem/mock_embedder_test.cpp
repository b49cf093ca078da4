#include "mem/mock_embedder.h"

#include <gtest/gtest.h>

namespace roz::mem {
namespace {

std::vector<float> embed_one(MockEmbedder& m, std::string text) {
  const std::string texts[] = {std::move(text)};
  auto v = m.embed(texts);
  EXPECT_TRUE(v.has_value());
  return v && !v->empty() ? v->front() : std::vector<float>{};
}

TEST(MockEmbedder, CountsHashedWordsAtTheirComponent) {
  MockEmbedder m(8, Metric::Cosine);
  EXPECT_EQ(embed_one(m, "a b a"), (std::vector<float>{0, 0, 0, 0, 2, 1, 0, 0}));
  // White space of any kind and amount separates words and nothing else.
  EXPECT_EQ(embed_one(m, "\u3000 a\tb\u00a0 a\n"), embed_one(m, "a b a"));
  EXPECT_EQ(embed_one(m, " \u3000\u00a0"), std::vector<float>(8, 0.0f));
  EXPECT_EQ(embed_one(m, ""), std::vector<float>(8, 0.0f));
  // Bytes decide: letter case makes another word.
  EXPECT_EQ(fnv1a64("Hello") % 8 == fnv1a64("hello") % 8, embed_one(m, "Hello") == embed_one(m, "hello"));
  EXPECT_NE(fnv1a64("Hello"), fnv1a64("hello"));
  EXPECT_EQ(m.model_id(), "mock-fnv1a-bow-v1");
  MockEmbedder none(0, Metric::L2);
  EXPECT_TRUE(embed_one(none, "a b").empty());
}

TEST(MockEmbedder, QueriesEqualPassagesAndTheTokenStopsIt) {
  MockEmbedder m(16, Metric::L2);
  const std::vector<std::string> texts = {"red fox", "blue", ""};
  EXPECT_EQ(m.embed_queries(texts), m.embed(texts));
  auto token = std::make_shared<buffer::CancelToken>();
  EXPECT_EQ(m.embed_queries_with_cancel(texts, token), m.embed_with_cancel(texts, token));
  token->cancel();
  auto stopped = m.embed_with_cancel(texts, token);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
  EXPECT_FALSE(m.embed_with_cancel({}, token));
  EXPECT_EQ(stopped.error().text(), "embedding operation interrupted");
  EXPECT_EQ(EmbedError::backend("down").text(), "embedding backend error: down");
  auto empty = m.embed({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace roz::mem
