#include "llm/llm_error.h"

#include <gtest/gtest.h>

namespace roz::llm {
namespace {

TEST(LlmClientError, KindsTextsAndProperties) {
  struct Case {
    LlmClientError error;
    const char* kind;
    const char* message;
    bool retryable;
    bool pre_dispatch;
  };
  const Case cases[] = {
      {LlmClientError::unsupported("no effort"), "unsupported_request", "llm request unsupported: no effort", false,
       true},
      {LlmClientError::backend("bad"), "backend", "llm backend error: bad", false, false},
      {LlmClientError::transport("reset"), "transport", "llm transport error: reset", true, false},
      {LlmClientError::http(500, "oops", std::nullopt), "http", "llm http 500: oops", true, false},
      {LlmClientError::http(429, "", 30), "http", "llm http 429: ", true, false},
      {LlmClientError::http(503, "x", std::nullopt), "http", "llm http 503: x", true, false},
      {LlmClientError::http(599, "x", std::nullopt), "http", "llm http 599: x", true, false},
      {LlmClientError::http(404, "x", std::nullopt), "http", "llm http 404: x", false, false},
      {LlmClientError::http(600, "x", std::nullopt), "http", "llm http 600: x", false, false},
      {LlmClientError::http(302, "x", std::nullopt), "http", "llm http 302: x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind_text(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.retryable(), c.retryable) << c.message;
    EXPECT_EQ(c.error.pre_dispatch(), c.pre_dispatch) << c.message;
  }
}

}  // namespace
}  // namespace roz::llm
