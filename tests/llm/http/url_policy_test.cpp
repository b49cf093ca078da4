#include "llm/http/url_policy.h"

#include <gtest/gtest.h>

namespace roz::llm {
namespace {

TEST(UrlPolicy, KeysGoOverHttpsOrToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example/v1", true},
      {"HTTPS://api.example/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.9.8.7/v1", true},
      {"http://localhost:11434/v1", true},
      {"http://LocalHost/v1", true},
      {"http://[::1]:8000/v1", true},
      {"http://api.example/v1", false},
      {"HTTP://api.example/v1", false},
      {"http://10.0.0.5:8000/v1", false},
      {"http://127.0.0.1.example/v1", false},
      {"http://localhost.example/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://[::2]/v1", false},
      // Left to the transport, which reports what it cannot parse.
      {"not a url", true},
  };
  for (const Case& c : cases) EXPECT_EQ(check_key_destination(c.url).has_value(), c.allowed) << c.url;
  EXPECT_EQ(check_key_destination("http://api.example/v1").error().kind(), LlmClientError::Kind::Transport);
}

}  // namespace
}  // namespace roz::llm
