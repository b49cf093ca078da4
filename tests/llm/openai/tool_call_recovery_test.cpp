#include "llm/openai/tool_call_recovery.h"

#include <gtest/gtest.h>

#include "sql/json/json_render.h"

namespace roz::llm {
namespace {

TEST(ToolCallFromText, Table) {
  const std::vector<std::string_view> one = {"lookup"};
  const std::vector<std::string_view> two = {"lookup", "fetch"};
  struct Case {
    const char* text;
    std::vector<std::string_view> tools;
    const char* call;  // "id/name/arguments", or null for none
  };
  const Case cases[] = {
      {R"(Here you go: {"query": "x"} thanks)", one, R"(recovered_lookup/lookup/{"query":"x"})"},
      {R"(Here you go: {"query": "x"})", two, nullptr},
      {R"({"name":"fetch","arguments":{"q":"a}b"}} and {"other":1})", two, R"(recovered_fetch/fetch/{"q":"a}b"})"},
      {R"({"q":"say \"}\" now"})", one, R"(recovered_lookup/lookup/{"q":"say \"}\" now"})"},
      {R"({"name":"fetch","parameters":[1],"arguments":{"a":1}})", two, "recovered_fetch/fetch/[1]"},
      {R"({"name":"lookup"})", one, "recovered_lookup/lookup/{}"},
      {R"({"name":"search","query":"x"})", one, nullptr},
      {R"({"name":"lookup"})", {}, nullptr},
      {R"({"name":7,"query":"x"})", one, R"(recovered_lookup/lookup/{"name":7,"query":"x"})"},
      {R"({"tool_calls":[],"query":"x"})", one, nullptr},
      {"{}", one, "recovered_lookup/lookup/{}"},
      {"{ }", two, nullptr},
      {"no object here", one, nullptr},
      {R"({"query": "x")", one, nullptr},
      {"{oops}", one, nullptr},
      {R"(["not", "an object"] {"query":1})", one, R"(recovered_lookup/lookup/{"query":1})"},
  };
  for (const Case& c : cases) {
    const auto call = tool_call_from_text(c.text, c.tools);
    if (c.call == nullptr) {
      EXPECT_FALSE(call.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(call.has_value()) << c.text;
    EXPECT_EQ(call->id + "/" + call->name + "/" + sql::json::to_json_text(call->arguments), c.call) << c.text;
  }
}

}  // namespace
}  // namespace roz::llm
