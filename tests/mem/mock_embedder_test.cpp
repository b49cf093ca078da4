#include "mem/mock_embedder.h"

#include <gtest/gtest.h>

namespace roz::mem {
namespace {

TEST(MockEmbedder, HashedBagOfWords) {
  const MockEmbedder e(8, Metric::Cosine);
  EXPECT_EQ(e.embed_one("a b a"), (std::vector<float>{0, 0, 0, 0, 2, 1, 0, 0}));
  // Only white space separates words; case and punctuation count.
  EXPECT_EQ(e.embed_one("\xe3\x80\x80 a\t\xc2\xa0 b  a\n"), e.embed_one("a b a"));
  EXPECT_NE(fnv1a_64("Hello"), fnv1a_64("hello"));
  EXPECT_EQ(e.embed_one(""), std::vector<float>(8, 0.0f));
  EXPECT_EQ(e.embed_one(" \xe3\x80\x80"), std::vector<float>(8, 0.0f));
  EXPECT_EQ(MockEmbedder(0, Metric::L2).embed_one("a"), std::vector<float>{});
  EXPECT_EQ(e.model_id(), "mock-fnv1a-bow-v1");
  EXPECT_EQ(fnv1a_64("a") % 8, 4u);
}

TEST(MockEmbedder, CancellationIsCheckedBeforeEachText) {
  MockEmbedder e(4, Metric::Cosine);
  auto token = std::make_shared<buffer::CancelToken>();
  const std::vector<std::string> texts{"x", "y"};
  auto ok = e.embed_with_cancel(texts, token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_TRUE(e.embed_with_cancel({}, token)->empty());
  token->cancel();
  EXPECT_FALSE(e.embed_with_cancel(texts, token));
  EXPECT_FALSE(e.embed_with_cancel({}, token));
}

}  // namespace
}  // namespace roz::mem
