#include "llm/openai/chat_completions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "llm/openai/ollama_client.h"
#include "llm/openai/openai_client.h"
#include "sql/json/json_render.h"
#include "support/fake_http_server.h"
#include "support/llm_values.h"

namespace roz::llm {
namespace {

using test::user_request;
JsonValue json(std::string_view text) { return test::json_value(text); }

ChatClientConfig openai_config(std::string model = "gpt-4o") {
  ChatClientConfig c;
  c.model = std::move(model);
  c.base_url = "https://api.example/v1";
  c.api_key = "sk";
  c.max_tokens_field = "max_completion_tokens";
  c.provider = "openai";
  c.structured_outputs = true;
  c.priced = true;
  return c;
}

std::string body_text(const ChatClientConfig& c, const CompletionRequest& r) {
  auto body = build_chat_body(c, r);
  if (!body) return body.error().message();
  body->as_object().erase("model");
  return sql::json::to_json_text(*body);
}

TEST(ChatCompletions, RequestBody) {
  const std::vector<ToolDef> tools = {ToolDef{"lookup", "find", json(R"({"type":"object"})")}};
  const std::string hi = R"("messages":[{"content":"hi","role":"user"}])";
  struct Case {
    const char* name;
    CompletionRequest request;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"defaults", user_request("hi"), "{" + hi + "}"});
  {
    CompletionRequest r;
    r.messages = {SystemMessage{"s"},
                  AssistantMessage{"", {ToolCall{"c1", "lookup", json(R"({ "q" : [1, 2] })")}, ToolCall{"c2", "x", json("{}")}}},
                  ToolMessage{"c1", "result", true}, AssistantMessage{"done", {}}};
    cases.push_back({"messages", r,
                     R"({"messages":[{"content":"s","role":"system"},)"
                     R"({"content":null,"role":"assistant","tool_calls":[)"
                     R"({"function":{"arguments":"{\"q\":[1,2]}","name":"lookup"},"id":"c1","type":"function"},)"
                     R"({"function":{"arguments":"{}","name":"x"},"id":"c2","type":"function"}]},)"
                     R"({"content":"result","role":"tool","tool_call_id":"c1"},)"
                     R"({"content":"done","role":"assistant"}]})"});
  }
  {
    CompletionRequest r = user_request("hi");
    r.tool_choice = ToolChoice::any();
    cases.push_back({"any without tools", r, "{" + hi + "}"});
    r.tools = tools;
    const std::string tools_json =
        R"("tools":[{"function":{"description":"find","name":"lookup","parameters":{"type":"object"}},"type":"function"}])";
    cases.push_back({"any", r, "{" + hi + R"(,"tool_choice":"required",)" + tools_json + "}"});
    r.tool_choice = ToolChoice::named("lookup");
    cases.push_back({"named", r,
                     "{" + hi + R"(,"tool_choice":{"function":{"name":"lookup"},"type":"function"},)" + tools_json + "}"});
    r.tool_choice = ToolChoice::automatic();
    cases.push_back({"auto", r, "{" + hi + "," + tools_json + "}"});
  }
  {
    CompletionRequest r = user_request("hi");
    r.max_tokens = 64;
    r.temperature = 0.7f;
    r.seed = 42;
    r.stop = {"a", "b"};
    cases.push_back({"sampling", r,
                     R"({"max_completion_tokens":64,)" + hi + R"(,"seed":42,"stop":["a","b"],"temperature":0.7})"});
    r = user_request("hi");
    r.temperature = std::nanf("");
    cases.push_back({"temperature not finite", r, "{" + hi + R"(,"temperature":null})"});
    r = user_request("hi");
    r.output_schema = json(R"({"type":"object"})");
    cases.push_back({"schema", r,
                     "{" + hi +
                         R"(,"response_format":{"json_schema":{"name":"kestrix_structured_output","schema":{"type":"object"},)"
                         R"("strict":true},"type":"json_schema"}})"});
  }
  for (const Case& c : cases) EXPECT_EQ(body_text(openai_config(), c.request), c.body) << c.name;
}

TEST(ChatCompletions, EffortAndSchemaAdmission) {
  struct Case {
    bool request_effort;
    std::optional<std::string> fixed;
    std::optional<Effort> effort;
    bool schema;
    bool structured;
    std::string expect;  // the reasoning_effort sent ("-" for none), or the refusal
  };
  const std::string a = "llm request unsupported: openai: request effort=";
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, false, true, "-"},
      {false, "low", std::nullopt, false, true, R"("low")"},
      {false, std::nullopt, Effort::Medium, false, true, a + "medium is not supported by model gpt-x under profile unsupported"},
      {true, std::nullopt, Effort::Max, false, true,
       a + "max is not supported by model gpt-x under profile reasoning-effort-low-medium-high-v1"},
      {true, "high", Effort::Low, false, true,
       "llm request unsupported: openai: request effort cannot override the client's fixed reasoning_effort"},
      {true, std::nullopt, Effort::High, false, true, R"("high")"},
      {true, "minimal", std::nullopt, false, true, R"("minimal")"},
      {true, std::nullopt, Effort::Low, true, false,
       "llm request unsupported: openai: strict output_schema is not supported by this client"},
      // The effort is judged first.
      {false, std::nullopt, Effort::Low, true, false, a + "low is not supported by model gpt-x under profile unsupported"},
  };
  for (const Case& c : cases) {
    ChatClientConfig config = openai_config("gpt-x");
    config.request_effort = c.request_effort;
    config.reasoning_effort = c.fixed;
    config.structured_outputs = c.structured;
    CompletionRequest r = user_request("hi");
    r.effort = c.effort;
    if (c.schema) r.output_schema = JsonValue::object();
    auto body = build_chat_body(config, r);
    std::string got;
    if (!body) {
      EXPECT_TRUE(body.error().pre_dispatch());
      got = body.error().message();
    } else {
      const JsonValue* sent = body->as_object().find("reasoning_effort");
      got = sent != nullptr ? sql::json::to_json_text(*sent) : "-";
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST(ChatCompletions, Answers) {
  const std::vector<ToolDef> one = {ToolDef{"lookup", "", JsonValue::object()}};
  const std::vector<ToolDef> two = {ToolDef{"lookup", "", JsonValue::object()}, ToolDef{"fetch", "", JsonValue::object()}};
  const std::string prose = R"(I will call it: {\"query\":\"x\"})";
  struct Case {
    ToolChoice choice;
    std::vector<ToolDef> tools;
    std::string answer;
    std::string expect;
  };
  auto msg = [](std::string message, std::string finish) {
    return R"({"choices":[{"message":)" + message + (finish.empty() ? "" : R"(,"finish_reason":)" + finish) + "}]}";
  };
  const ToolChoice any = ToolChoice::any();
  const ToolChoice automatic;
  const Case cases[] = {
      {automatic, {}, msg(R"({"content":"hi"})", R"("stop")"), "hi | | - | stop"},
      {automatic, {}, msg(R"({"content":"", "refusal":"no way"})", R"("content_filter")"), "no way | | - | content_filter"},
      {automatic, {}, msg(R"({"content":"kept", "refusal":"no"})", R"("content_filter")"), "kept | | - | content_filter"},
      {automatic, {}, msg(R"({"content":"x","refusal":"sorry","tool_calls":[{"function":{"arguments":"{}"}}]})", R"("stop")"),
       "sorry | | - | refusal"},
      {automatic, {}, msg(R"({"content":"x","refusal":""})", R"("stop")"), "x | | - | stop"},
      {automatic, one,
       msg(R"({"content":null,"tool_calls":[{"id":"c1","function":{"name":"lookup","arguments":" {\"q\":1} \n"}},)"
           R"({"function":{"arguments":"[]"}}]})",
           R"("stop")"),
       R"( | c1/lookup/{"q":1} //[] | - | tool_use)"},
      {automatic, one,
       msg(R"({"tool_calls":[{"function":{"name":"a","arguments":"{}"}},{"function":{"name":"b","arguments":"{oops"}}]})",
           R"("stop")"),
       " | | - | tool_use"},
      {automatic, one, msg(R"({"tool_calls":[{"function":{"arguments":{}}}]})", ""), " | | - | tool_use"},
      {automatic, one, msg(R"({"tool_calls":["x"]})", ""), " | | - | tool_use"},
      {any, one, msg(R"({"content":")" + prose + R"("})", R"("stop")"),
       R"(I will call it: {"query":"x"} | recovered_lookup/lookup/{"query":"x"} | - | tool_use)"},
      {ToolChoice::named("lookup"), one, msg(R"({"content":")" + prose + R"(","tool_calls":[]})", R"("stop")"),
       R"(I will call it: {"query":"x"} | recovered_lookup/lookup/{"query":"x"} | - | tool_use)"},
      {any, two, msg(R"({"content":")" + prose + R"("})", R"("stop")"), R"(I will call it: {"query":"x"} | | - | stop)"},
      {automatic, one, msg(R"({"content":")" + prose + R"("})", R"("stop")"), R"(I will call it: {"query":"x"} | | - | stop)"},
      {automatic, {}, msg(R"({"content":"x"})", R"("length")"), "x | | - | length"},
      {automatic, {}, msg(R"({"content":"x"})", R"("tool_calls")"), "x | | - | tool_use"},
      {automatic, {}, msg(R"({"content":"x"})", R"("function_call")"), "x | | - | tool_use"},
      {automatic, {}, msg(R"({"content":"x"})", R"("other")"), "x | | - | error"},
      {automatic, {}, msg(R"({"content":7})", ""), " | | - | error"},
      {automatic, {}, "{}", "backend: llm backend error: openai: missing choices"},
      {automatic, {}, R"({"choices":[]})", "backend: llm backend error: openai: missing choices"},
      {automatic, {}, R"({"choices":{}})", "backend: llm backend error: openai: missing choices"},
      {automatic, {}, "[1]", "backend: llm backend error: openai: missing choices"},
      {automatic, {}, R"({"choices":[{"finish_reason":"stop"}]})", "backend: llm backend error: openai: missing message"},
      {automatic, {}, R"({"choices":["x"]})", "backend: llm backend error: openai: missing message"},
  };
  for (const Case& c : cases) {
    CompletionRequest r = user_request("hi");
    r.tool_choice = c.choice;
    r.tools = c.tools;
    EXPECT_EQ(test::response_text(read_chat_answer(openai_config(), r, json(c.answer))), c.expect) << c.answer;
  }
}

TEST(ChatCompletions, Usage) {
  const std::string cost = " $" + std::to_string(10 / 1e6 * 2.5 + 5 / 1e6 * 10.0);
  struct Case {
    const char* usage;
    bool priced;
    std::string expect;
  };
  const Case cases[] = {
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})", true, "10+5" + cost},
      {R"({"prompt_tokens":10,"completion_tokens":5})", true, "10+5" + cost},
      {R"({"prompt_tokens":10,"completion_tokens":5})", false, "10+5"},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":16})", true, "-"},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":null})", true, "-"},
      {R"({"prompt_tokens":4294967296,"completion_tokens":0})", true, "-"},
      {R"({"prompt_tokens":4294967295,"completion_tokens":4294967295,"total_tokens":8589934590})", false,
       "4294967295+4294967295"},
      {R"({"prompt_tokens":1e1,"completion_tokens":5})", true, "-"},
      {R"({"completion_tokens":5})", true, "-"},
      {"[]", true, "-"},
  };
  for (const Case& c : cases) {
    ChatClientConfig config = openai_config();
    config.priced = c.priced;
    const JsonValue answer =
        json(std::string(R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}],"usage":)") + c.usage + "}");
    EXPECT_EQ(test::response_text(read_chat_answer(config, user_request("hi"), answer)), " | | " + c.expect + " | stop") << c.usage;
  }
}

TEST(ChatCompletions, OneExchangeWithTheService) {
  test::clear_proxy_environment();
  test::FakeHttpServer server({test::http_reply(
      200, R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})")});
  ChatClientConfig config = openai_config("local-model");
  config.base_url = server.url("/v1///");
  const OpenAiClient client(config);
  EXPECT_EQ(test::response_text(client.complete(user_request("hi"))), "ok | | 3+1 | stop");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk");
  EXPECT_EQ(requests[0].header_count("content-type"), 1u);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"local-model"})");
  EXPECT_EQ(chat_completions_url("https://h/v1///"), chat_completions_url("https://h/v1"));
}

// A service that repeats the key it was sent: the secret key is in no
// error, the placeholder key of a local server is no secret.
TEST(ChatCompletions, AnEchoedKeyIsInNoError) {
  test::clear_proxy_environment();
  const std::string key = "sk-test-SECRET-123";
  const std::string echoed = R"({"error":{"message":"Incorrect API key provided: Bearer )" + key + R"("}})";
  test::FakeHttpServer server({test::http_reply(401, echoed), test::http_reply(404, "ollama pull it first")});
  ChatClientConfig config = openai_config();
  config.base_url = server.url("/v1");
  config.api_key = key;
  const auto refused = OpenAiClient(config).complete(user_request("hi"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            R"(llm http 401: {"error":{"message":"Incorrect API key provided: Bearer <redacted key>"}})");
  config.provider = "ollama";
  config.api_key = std::string(kOllamaPlaceholderKey);
  EXPECT_EQ(OllamaClient(config).complete(user_request("hi")).error().message(), "llm http 404: ollama pull it first");
}

TEST(ChatCompletions, KeyNeverGoesInClearToAnotherHost) {
  ChatClientConfig config = openai_config();
  config.base_url = "http://example.invalid/v1";
  const auto refused = OpenAiClient(config).complete(user_request("hi"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LlmClientError::Kind::Transport);
  EXPECT_NE(refused.error().text().find("plain http"), std::string::npos) << refused.error().text();
}

TEST(ChatCompletions, Descriptor) {
  ChatClientConfig config = openai_config("gpt-5");
  config.request_effort = true;
  EXPECT_EQ(chat_descriptor(config),
            ClientDescriptor::make("openai", "https://api.example/v1",
                                   {{"wire", "openai-chat-completions-v3"},
                                    {"max_tokens_field", "max_completion_tokens"},
                                    {"reasoning_effort", "<none>"},
                                    {"request_effort", "reasoning-effort-low-medium-high-v1"},
                                    {"structured_outputs", "strict-json-schema-v1"}}));
  const OpenAiClient client(config);
  EXPECT_EQ(client.model_id(), "gpt-5");
  EXPECT_TRUE(client.supports_structured_output());
  EXPECT_EQ(client.describe(), chat_descriptor(config));
}

}  // namespace
}  // namespace roz::llm
