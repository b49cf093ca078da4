#include "llm/provider_factory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>

#include "llm/claude/claude_client.h"
#include "llm/openai/chat_client.h"
#include "llm/openai/chat_completions.h"
#include "llm/openai/ollama_client.h"
#include "llm/openai/openai_client.h"
#include "llm/json_fields.h"
#include "sql/json/json_render.h"
#include "support/fake_http_server.h"
#include "support/llm_values.h"

namespace roz::llm {
namespace {

// Every variable the factory reads starts unset; the previous values come
// back after the test.
class ProviderFactory : public testing::Test {
 protected:
  void SetUp() override {
    test::clear_proxy_environment();
    for (const char* name : kVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      ::unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
    }
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

  static std::shared_ptr<LlmClient> make(std::string_view provider, std::string_view model) {
    auto client = provider_from_env(provider, model);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error());
    return client ? *client : nullptr;
  }
  static const ChatClientConfig& chat_config(const std::shared_ptr<LlmClient>& client) {
    return dynamic_cast<const ChatClient&>(*client).config();
  }

  static constexpr const char* kVariables[] = {kTimeoutVariable, kGeminiEffortVariable, "ANTHROPIC_API_KEY",
                                               "OPENAI_API_KEY",  "OPENAI_BASE_URL",     "GEMINI_API_KEY",
                                               "OLLAMA_BASE_URL"};
  std::map<std::string, std::string> saved_;
};

CompletionRequest hi() { return test::user_request("hi"); }

TEST_F(ProviderFactory, TimeoutVariable) {
  struct Case {
    const char* value;  // null: unset
    std::uint64_t secs;
  };
  const Case cases[] = {
      {nullptr, 120}, {"30", 30}, {"+30", 30}, {"0", 0}, {" 30", 120}, {"30 ", 120}, {"30s", 120}, {"-1", 120},
      {"-0", 120}, {"", 120}, {"+", 120}, {"\xff", 120}, {"18446744073709551616", 120},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    if (c.value != nullptr) set(kTimeoutVariable, c.value);
    auto client = make("ollama", "llama3");
    ASSERT_TRUE(client);
    EXPECT_EQ(chat_config(client).transport.timeouts(), transport_timeouts(c.secs)) << (c.value ? c.value : "unset");
    ::unsetenv(kTimeoutVariable);
  }
}

TEST_F(ProviderFactory, Errors) {
  EXPECT_EQ(provider_from_env("OpenAI", "gpt-5").error(),
            "unknown llm provider 'OpenAI' (valid: mock, claude, openai, ollama, gemini)");
  EXPECT_EQ(provider_from_env("", "m").error(), "unknown llm provider '' (valid: mock, claude, openai, ollama, gemini)");
  set("OPENAI_BASE_URL", "http://127.0.0.1:1/v1");
  EXPECT_EQ(provider_from_env("openai", "gpt-5").error(), "llm provider 'openai' requires OPENAI_API_KEY to be set");
  EXPECT_EQ(provider_from_env("claude", "claude-sonnet-4").error(),
            "llm provider 'claude' requires ANTHROPIC_API_KEY to be set");
  set("GEMINI_API_KEY", "\xff\xfe");
  EXPECT_EQ(provider_from_env("gemini", "g").error(), "llm provider 'gemini' requires GEMINI_API_KEY to be set");
  // An empty key is a key.
  set("OPENAI_API_KEY", "");
  EXPECT_EQ(chat_config(make("openai", "gpt-4o")).api_key, "");
}

TEST_F(ProviderFactory, MockAnswersOnce) {
  auto client = make("mock", "gpt-5");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->model_id(), "mock");
  EXPECT_FALSE(client->supports_structured_output());
  auto first = client->complete(hi());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->content, "mock");
  EXPECT_EQ(first->finish_reason, FinishReason::Stop);
  EXPECT_FALSE(first->usage);
  EXPECT_EQ(client->complete(hi()).error(), LlmClientError::backend("mock: no scripted responses left"));
}

TEST_F(ProviderFactory, OpenAiEffortProfileFollowsTheFamily) {
  set("OPENAI_API_KEY", "sk-test");
  const std::vector<WireDefault> v3 = {{"wire", "openai-chat-completions-v3"},
                                       {"max_tokens_field", "max_completion_tokens"},
                                       {"reasoning_effort", "<none>"},
                                       {"request_effort", "reasoning-effort-low-medium-high-v1"},
                                       {"structured_outputs", "strict-json-schema-v1"}};
  const std::vector<WireDefault> v2 = {{"wire", "openai-chat-completions-v2"},
                                       {"max_tokens_field", "max_completion_tokens"},
                                       {"reasoning_effort", "<none>"},
                                       {"structured_outputs", "strict-json-schema-v1"}};
  EXPECT_EQ(make("openai", "gpt-5-mini")->describe(), ClientDescriptor::make("openai", kOpenAiDefaultBaseUrl, v3));
  EXPECT_EQ(make("openai", "gpt-5.1")->describe(), ClientDescriptor::make("openai", kOpenAiDefaultBaseUrl, v2));
  EXPECT_EQ(make("openai", "GPT-5")->describe(), ClientDescriptor::make("openai", kOpenAiDefaultBaseUrl, v2));
  auto client = make("openai", "gpt-4o");
  EXPECT_TRUE(client->supports_structured_output());
  EXPECT_TRUE(chat_config(client).priced);
  set("OPENAI_BASE_URL", "");
  EXPECT_EQ(chat_config(make("openai", "gpt-4o")).base_url, "");
}

TEST_F(ProviderFactory, GeminiFixedEffort) {
  set("GEMINI_API_KEY", "g-key");
  set("OPENAI_BASE_URL", "http://127.0.0.1:1/v1");
  set(kGeminiEffortVariable, "  low\t");
  auto client = make("gemini", "gemini-3.5-flash");
  ASSERT_TRUE(client);
  const ChatClientConfig& c = chat_config(client);
  EXPECT_EQ(c.base_url, kGeminiBaseUrl);
  EXPECT_EQ(client->describe(), ClientDescriptor::make("gemini", kGeminiBaseUrl,
                                                       {{"wire", "openai-chat-completions-v2"},
                                                        {"max_tokens_field", "max_tokens"},
                                                        {"reasoning_effort", "low"},
                                                        {"structured_outputs", "unsupported"}}));
  EXPECT_EQ(sql::json::to_json_text(*member(*build_chat_body(c, hi()), "reasoning_effort")), R"("low")");
  // Refused before anything is sent.
  CompletionRequest effort = hi();
  effort.effort = Effort::Low;
  EXPECT_EQ(client->complete(effort).error(),
            LlmClientError::unsupported(
                "gemini: request effort=low is not supported by model gemini-3.5-flash under profile unsupported"));
  CompletionRequest schema = hi();
  schema.output_schema = JsonValue::object();
  EXPECT_EQ(client->complete(schema).error(),
            LlmClientError::unsupported("gemini: strict output_schema is not supported by this client"));

  set(kGeminiEffortVariable, " \t ");
  auto plain = make("gemini", "gemini-3.5-flash");
  EXPECT_FALSE(chat_config(plain).reasoning_effort);
  EXPECT_EQ(member(*build_chat_body(chat_config(plain), hi()), "reasoning_effort"), nullptr);
}

TEST_F(ProviderFactory, OllamaAndOpenAiAgainstALocalServer) {
  test::FakeHttpServer server({test::http_reply(200, R"({"choices":[{"message":{"content":"yo"},"finish_reason":"stop"}]})"),
                               test::http_reply(200, R"({"choices":[{"message":{"content":"{}"},"finish_reason":"stop"}]})")});
  set("OLLAMA_BASE_URL", (server.url("/v1") + "/").c_str());
  auto ollama = make("ollama", "llama3");
  ASSERT_TRUE(ollama);
  EXPECT_NE(dynamic_cast<const OllamaClient*>(ollama.get()), nullptr);
  EXPECT_FALSE(ollama->supports_structured_output());
  CompletionRequest schema = hi();
  schema.output_schema = test::json_value(R"({"type":"object"})");
  EXPECT_EQ(ollama->complete(schema).error(),
            LlmClientError::unsupported("ollama: strict output_schema is not supported by this client"));
  auto reply = ollama->complete(hi());
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->content, "yo");

  set("OPENAI_API_KEY", "sk-local");
  set("OPENAI_BASE_URL", server.url("/v1").c_str());
  auto openai = make("openai", "gpt-4o");
  ASSERT_TRUE(openai->complete(schema).has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer ollama");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-local");
  EXPECT_NE(requests[1].body.find(R"("response_format":{"json_schema":{"name":"kestrix_structured_output",)"
                                  R"("schema":{"type":"object"},"strict":true},"type":"json_schema"})"),
            std::string::npos)
      << requests[1].body;
}

TEST_F(ProviderFactory, AKeyForALoopbackServiceNeverGoesToAProxy) {
  test::FakeHttpServer proxy({test::http_reply(200, "{}")});
  test::FakeHttpServer server({test::http_reply(200, R"({"choices":[{"message":{"content":"yo"},"finish_reason":"stop"}]})")});
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) set(name, proxy.url().c_str());
  set("OPENAI_API_KEY", "sk-secret-123");
  set("OPENAI_BASE_URL", server.url("/v1").c_str());
  auto reply = make("openai", "gpt-4o")->complete(hi());
  // Not even a plain-http URL off loopback reaches the proxy.
  set("OPENAI_BASE_URL", "http://api.example/v1");
  auto refused = make("openai", "gpt-4o")->complete(hi());
  test::clear_proxy_environment();
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-secret-123");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "llm transport error: refusing to send an API key over plain http to api.example; use https");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ProviderFactory, ClaudeClient) {
  set("ANTHROPIC_API_KEY", "");
  auto client = make("claude", "claude-sonnet-4-5");
  ASSERT_TRUE(client);
  EXPECT_NE(dynamic_cast<const ClaudeClient*>(client.get()), nullptr);
  EXPECT_EQ(client->model_id(), "claude-sonnet-4-5");
  EXPECT_EQ(client->describe().provider, "claude");
  EXPECT_EQ(client->describe().endpoint_sha256, endpoint_sha256(kClaudeMessagesUrl));
}

}  // namespace
}  // namespace roz::llm
