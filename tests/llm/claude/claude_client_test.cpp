#include "llm/claude/claude_client.h"

#include <gtest/gtest.h>

#include "sql/json/json_render.h"
#include "support/fake_http_server.h"
#include "support/llm_values.h"

namespace roz::llm {
namespace {

using test::user_request;
JsonValue json(std::string_view text) { return test::json_value(text); }

TEST(ClaudeClient, RequestBody) {
  const std::vector<ToolDef> tools = {ToolDef{"search", "find", json(R"({"type":"object"})")}};
  struct Case {
    const char* name;
    CompletionRequest request;
    std::string body;  // after "max_tokens", without the model
  };
  std::vector<Case> cases;
  cases.push_back({"defaults", user_request("hi"), R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}]})"});
  {
    CompletionRequest r;
    r.messages = {SystemMessage{""}, SystemMessage{"a"}, UserMessage{"hi"}, SystemMessage{""}, SystemMessage{"b"}};
    cases.push_back({"system texts joined", r,
                     R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"system":"a\n\nb"})"});
    r.messages = {SystemMessage{""}, UserMessage{"hi"}};
    cases.push_back({"empty system", r, R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}]})"});
  }
  {
    CompletionRequest r;
    r.messages = {AssistantMessage{"", {ToolCall{"t1", "search", json(R"({"q":"x"})")}}},
                  AssistantMessage{"look", {ToolCall{"t2", "a", json("1")}, ToolCall{"", "", JsonValue::null()}}},
                  AssistantMessage{"", {}}, ToolMessage{"t1", "boom", true}};
    cases.push_back({"assistant and tool messages", r,
                     R"({"max_tokens":4096,"messages":[)"
                     R"({"content":[{"id":"t1","input":{"q":"x"},"name":"search","type":"tool_use"}],"role":"assistant"},)"
                     R"({"content":[{"text":"look","type":"text"},{"id":"t2","input":1,"name":"a","type":"tool_use"},)"
                     R"({"id":"","input":null,"name":"","type":"tool_use"}],"role":"assistant"},)"
                     R"({"content":[],"role":"assistant"},)"
                     R"({"content":[{"content":"boom","is_error":true,"tool_use_id":"t1","type":"tool_result"}],"role":"user"}]})"});
  }
  {
    CompletionRequest r = user_request("hi");
    r.tool_choice = ToolChoice::any();
    cases.push_back({"any without tools", r, R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}]})"});
    r.tools = tools;
    cases.push_back({"any", r,
                     R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"tool_choice":{"type":"any"},)"
                     R"("tools":[{"description":"find","input_schema":{"type":"object"},"name":"search"}]})"});
    r.tool_choice = ToolChoice::named("search");
    cases.push_back({"named", r,
                     R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],)"
                     R"("tool_choice":{"name":"search","type":"tool"},)"
                     R"("tools":[{"description":"find","input_schema":{"type":"object"},"name":"search"}]})"});
    r.tool_choice = ToolChoice::automatic();
    cases.push_back({"auto", r,
                     R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],)"
                     R"("tools":[{"description":"find","input_schema":{"type":"object"},"name":"search"}]})"});
  }
  {
    CompletionRequest r = user_request("hi");
    r.effort = Effort::Max;
    r.max_tokens = 10;
    r.seed = 7;
    r.temperature = 0.5f;
    r.stop = {"END"};
    cases.push_back({"effort, limits, no seed", r,
                     R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],)"
                     R"("output_config":{"effort":"max"},"stop_sequences":["END"],"temperature":0.5})"});
    r = user_request("hi");
    r.output_schema = json(R"({"type":"string"})");
    cases.push_back({"schema only", r,
                     R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],)"
                     R"("output_config":{"format":{"schema":{"type":"string"},"type":"json_schema"}}})"});
  }
  for (const Case& c : cases) {
    JsonValue body = build_messages_body("claude-sonnet-4-5", c.request);
    EXPECT_EQ(sql::json::to_json_text(*body.as_object().find("model")), R"("claude-sonnet-4-5")");
    body.as_object().erase("model");
    EXPECT_EQ(sql::json::to_json_text(body), c.body) << c.name;
  }
}

TEST(ClaudeClient, TemperatureRule) {
  struct Case {
    const char* model;
    bool sent;
  };
  const Case cases[] = {
      {"claude-opus-4-7", false},     {"claude-opus-4-1-20250805", true}, {"claude-opus-4-20250514", false},
      {"claude-opus-4-6", true},      {"claude-opus-4-+9", false},        {"claude-opus-4-", true},
      {"claude-opus-4-x7", true},     {"claude-opus-4-99999999999", true}, {"claude-opus-4", true},
      {"claude-fable-5", false},      {"claude-fable-", false},           {"claude-sonnet-4-5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_accepts_temperature(c.model), c.sent) << c.model;
    CompletionRequest r = user_request("hi");
    r.temperature = 0.5f;
    EXPECT_EQ(build_messages_body(c.model, r).as_object().find("temperature") != nullptr, c.sent) << c.model;
  }
}

TEST(ClaudeClient, Answers) {
  const std::string limit_message =
      "backend: llm backend error: anthropic: hit an output limit with no text or tool_use (skipped blocks: [{}]); "
      "raise max_tokens or cap reasoning via output_config effort";
  auto limit = [&](std::string labels) {
    std::string m = limit_message;
    return m.replace(m.find("{}"), 2, labels);
  };
  struct Case {
    const char* answer;
    std::string expect;
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"stop_reason":"end_turn"})", "ab | | - | stop"},
      {R"({"content":[{"type":"tool_use","name":"f"},{"type":"tool_use","id":"i","name":7,"input":{"x":1}}],)"
       R"("stop_reason":"tool_use"})",
       " | /f/null i//{\"x\":1} | - | tool_use"},
      {R"({"content":[{"type":"text","text":5},{"type":"thinking"}],"stop_reason":"stop_sequence"})", " | | - | stop"},
      {R"({"content":[{"type":"thinking"},"bare",{"text":"no type"}],"stop_reason":"max_tokens"})",
       limit("thinking, untyped, untyped")},
      {R"({"content":[],"stop_reason":"model_context_window_exceeded"})", limit("")},
      {R"({"content":[{"type":"text","text":"part"}],"stop_reason":"max_tokens"})", "part | | - | length"},
      {R"({"content":[],"stop_reason":"refusal"})", " | | - | refusal"},
      {R"({"content":[],"stop_reason":"pause_turn"})", " | | - | error"},
      {R"({"content":[],"stop_reason":1})", " | | - | error"},
      {R"({"content":[]})", " | | - | error"},
      {R"({"content":{}})", "backend: llm backend error: anthropic: missing content array"},
      {R"([])", "backend: llm backend error: anthropic: missing content array"},
      // Usage: cached tokens count as input, at the full input price.
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":2}})",
       " | | 15+2 $" + std::to_string(15 / 1e6 * 3 + 2 / 1e6 * 15) + " | stop"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1,"cache_creation_input_tokens":2,)"
       R"("cache_read_input_tokens":3,"output_tokens":4}})",
       " | | 6+4 $" + std::to_string(6 / 1e6 * 3 + 4 / 1e6 * 15) + " | stop"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1,"cache_creation_input_tokens":null,"output_tokens":1}})",
       " | | - | stop"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":4294967295,"cache_read_input_tokens":1,"output_tokens":1}})",
       " | | - | stop"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":4294967295,"output_tokens":1}})",
       " | | 4294967295+1 $" + std::to_string(4294967295 / 1e6 * 3 + 1 / 1e6 * 15) + " | stop"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1.0,"output_tokens":1}})", " | | - | stop"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":-1,"output_tokens":1}})", " | | - | stop"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1}})", " | | - | stop"},
      {R"({"content":[],"stop_reason":"end_turn","usage":{}})", " | | - | stop"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::response_text(read_messages_answer("claude-sonnet-4-5", json(c.answer))), c.expect) << c.answer;
  }
  // No price, no cost.
  EXPECT_EQ(test::response_text(read_messages_answer(
                "claude-3-opus", json(R"({"content":[],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})"))),
            " | | 1+1 | stop");
}

TEST(ClaudeClient, OneExchangeWithTheService) {
  test::clear_proxy_environment();
  test::FakeHttpServer server(
      {test::http_reply(200, R"({"content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn"})"),
       test::http_reply(429, "busy", "text/plain", {{"retry-after", "3"}})});
  const ClaudeClient client("claude-sonnet-4-5", "sk-ant", configure_transport(5), server.url("/v1/messages"));
  EXPECT_EQ(test::response_text(client.complete(user_request("hi"))), "hello | | - | stop");
  const auto busy = client.complete(user_request("hi"));
  EXPECT_EQ(busy.error(), LlmClientError::http(429, "busy", 3));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const test::RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(r.header("x-api-key"), "sk-ant");
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header_count("content-type"), 1u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"claude-sonnet-4-5"})");
}

TEST(ClaudeClient, AnEchoedKeyIsInNoError) {
  test::clear_proxy_environment();
  const std::string key = "sk-ant-api03-SECRET";
  test::FakeHttpServer server(
      {test::http_reply(401, "invalid x-api-key: " + key + "\x1b[2J", "text/plain")});
  const ClaudeClient client("claude-sonnet-4-5", key, configure_transport(5), server.url("/v1/messages"));
  EXPECT_EQ(client.complete(user_request("hi")).error().message(),
            "llm http 401: invalid x-api-key: <redacted key>\\u001b[2J");
}

TEST(ClaudeClient, Identity) {
  const ClaudeClient client("claude-opus-4-1", "");
  EXPECT_EQ(client.model_id(), "claude-opus-4-1");
  EXPECT_TRUE(client.supports_structured_output());
  EXPECT_EQ(client.describe(), ClientDescriptor::make("claude", kClaudeMessagesUrl,
                                                      {{"wire", "anthropic-messages-v2"},
                                                       {"anthropic-version", "2023-06-01"},
                                                       {"default_max_tokens", "4096"},
                                                       {"structured_outputs", "json-schema-output-config-v1"}}));
  const std::vector<LlmMessage> messages = {UserMessage{std::string(40, 'x')}};
  EXPECT_EQ(client.count_tokens(messages), 10u);
}

}  // namespace
}  // namespace roz::llm
