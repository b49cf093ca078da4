#include "llm/mock/mock_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace roz::llm {
namespace {

TEST(MockLlmClient, OneScriptedAnswerThenNone) {
  const MockLlmClient mock;
  EXPECT_EQ(mock.model_id(), "mock");
  EXPECT_FALSE(mock.supports_structured_output());
  EXPECT_EQ(mock.describe(), ClientDescriptor::in_process());
  const std::vector<LlmMessage> messages = {UserMessage{std::string(12, 'x')}, UserMessage{"y"}};
  EXPECT_EQ(mock.count_tokens(messages), 3u);

  CompletionRequest request;
  request.messages = messages;
  const auto first = mock.complete(request);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (CompletionResponse{"mock", {}, std::nullopt, FinishReason::Stop}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(mock.complete(request).error(), LlmClientError::backend("mock: no scripted responses left"));
  }
}

TEST(MockLlmClient, ConcurrentCallsShareTheOneAnswer) {
  const MockLlmClient mock;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (mock.complete({}).has_value()) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 1);
}

}  // namespace
}  // namespace roz::llm
