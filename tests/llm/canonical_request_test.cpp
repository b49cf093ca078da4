#include "llm/canonical_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/llm_values.h"

namespace roz::llm {
namespace {

JsonValue json(std::string_view text) { return test::json_value(text); }
CompletionRequest hi() { return test::user_request("hi"); }

TEST(CanonicalRequest, DefaultsAreAllPresent) {
  EXPECT_EQ(canonical_request_json(hi()),
            R"({"effort":null,"max_tokens":null,"messages":[{"content":"hi","role":"user"}],"output_schema":null,)"
            R"("seed":null,"stop":[],"temperature":null,"tool_choice":"auto","tools":[]})");
}

TEST(CanonicalRequest, EveryMemberAndMessageKind) {
  CompletionRequest r;
  r.messages = {SystemMessage{"be brief"}, UserMessage{"a/b \x1f\n\"é\""},
                AssistantMessage{"", {ToolCall{"c1", "fetch", json(R"({"n":1.50,"b":[1e5]})")}}},
                ToolMessage{"c1", "done", true}, AssistantMessage{"ok", {}}};
  r.tools = {ToolDef{"search", "find", json(R"({"type":"object"})")}, ToolDef{"fetch", "get", json("{}")}};
  r.tool_choice = ToolChoice::named("fetch");
  r.max_tokens = 256;
  r.temperature = 0.7f;
  r.seed = 18446744073709551615ull;
  r.effort = Effort::High;
  r.output_schema = json(R"({"type":"string"})");
  r.stop = {"END", ""};
  EXPECT_EQ(canonical_request_json(r),
            R"({"effort":"high","max_tokens":256,"messages":[)"
            R"({"content":"be brief","role":"system"},)"
            R"({"content":"a/b \u001f\n\"é\"","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"arguments":{"b":[1e+5],"n":1.50},"id":"c1","name":"fetch"}]},)"
            R"({"call_id":"c1","content":"done","is_error":true,"role":"tool"},)"
            R"({"content":"ok","role":"assistant","tool_calls":[]}],)"
            R"("output_schema":{"type":"string"},"seed":18446744073709551615,"stop":["END",""],"temperature":0.7,)"
            R"("tool_choice":{"name":"fetch","type":"tool"},"tools":[)"
            R"({"description":"get","input_schema":{},"name":"fetch"},)"
            R"({"description":"find","input_schema":{"type":"object"},"name":"search"}]})");
}

TEST(CanonicalRequest, ToolsSortStablyByName) {
  CompletionRequest r = hi();
  r.tools = {ToolDef{"b", "first b", json("{}")}, ToolDef{"a", "", json("{}")}, ToolDef{"b", "second b", json("{}")}};
  r.tool_choice = ToolChoice::any();
  const std::string text = canonical_request_json(r);
  EXPECT_NE(text.find(R"("tool_choice":"any")"), std::string::npos);
  const auto a = text.find(R"("name":"a")");
  const auto b1 = text.find("first b");
  const auto b2 = text.find("second b");
  EXPECT_LT(a, b1);
  EXPECT_LT(b1, b2);
}

TEST(CanonicalRequest, Temperatures) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.0f, "0.0"}, {0.7f, "0.7"}, {1.0f, "1.0"}, {0.1f, "0.1"}, {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    CompletionRequest r = hi();
    r.temperature = c.value;
    EXPECT_NE(canonical_request_json(r).find(std::string(R"("temperature":)") + c.text + ","), std::string::npos)
        << c.text;
  }
}

TEST(RequestHash, IdentifiesModelAndRequest) {
  // Checked against the b3sum tool over the model id, a zero byte and the text.
  EXPECT_EQ(request_hash("claude-sonnet-4", hi()), "93f3c318060ae290b45e7048ed85801340b6e600a25aca5071cbe37ae464875b");
  EXPECT_NE(request_hash("claude-sonnet-4", hi()), request_hash("gpt-5", hi()));
  CompletionRequest zero = hi();
  zero.temperature = 0.0f;
  EXPECT_NE(request_hash("m", hi()), request_hash("m", zero));
  EXPECT_EQ(request_hash("m", hi()), request_hash("m", hi()));
}

TEST(CompletionRequest, WithToolsReplacesTheList) {
  CompletionRequest r = hi();
  r.tools = {ToolDef{"old", "", JsonValue::object()}};
  const CompletionRequest next = with_tools(r, {ToolDef{"a", "", JsonValue::object()}, ToolDef{"b", "", JsonValue::object()}});
  ASSERT_EQ(next.tools.size(), 2u);
  EXPECT_EQ(next.tools[0].name, "a");
  EXPECT_EQ(next.messages, r.messages);
}

}  // namespace
}  // namespace roz::llm
