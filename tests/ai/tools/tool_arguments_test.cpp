#include "ai/tools/tool_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::ai {
namespace {

JsonValue json(std::string_view text) {
  auto v = sql::json::parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

TEST(ToolError, DisplayTexts) {
  EXPECT_EQ(ToolError::unknown_tool("x").message(), "unknown tool: x");
  EXPECT_EQ(ToolError::bad_arguments("mem_recall", "missing string 'query'").message(),
            "bad arguments for mem_recall: missing string 'query'");
  EXPECT_EQ(ToolError::failed("run_command", "boom {}").message(), "tool run_command failed: boom {}");
}

TEST(ToolError, OffendingValuesAreEchoedByTheirFirstBytesAndLength) {
  const std::string bound(kEchoPrefixBytes, 'n');
  const std::string huge(9 << 20, 'n');
  // A three-byte character across the bound is left out whole.
  const std::string straddling = std::string(kEchoPrefixBytes - 2, 'n') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(ToolError::unknown_tool(bound).message(), "unknown tool: " + bound);
  EXPECT_EQ(ToolError::unknown_tool(huge).message(), "unknown tool: " + bound + "... (9437184 bytes)");
  EXPECT_EQ(echo(straddling), std::string(kEchoPrefixBytes - 2, 'n') + "... (" +
                                  std::to_string(straddling.size()) + " bytes)");
  EXPECT_EQ(quoted_echo(huge), "\"" + bound + "\"... (9437184 bytes)");
  EXPECT_EQ(quoted_echo("a\"b"), "\"a\\\"b\"");
}

TEST(ToolArguments, RequiredString) {
  EXPECT_EQ(*required_string(json(R"({"query":""})"), "query", "mem_recall"), "");
  EXPECT_EQ(*required_string(json(R"({"query":"  a b "})"), "query", "mem_recall"), "  a b ");
  for (const char* args : {R"({"query":null})", R"({"query":5})", R"({"other":"x"})", R"(["query"])"}) {
    auto r = required_string(json(args), "query", "mem_recall");
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), "bad arguments for mem_recall: missing string 'query'") << args;
  }
}

TEST(ToolArguments, OptionalInteger) {
  struct Case {
    const char* args;
    std::optional<std::uint64_t> value;  // none: refused
  };
  const Case cases[] = {
      {"{}", 5},
      {R"({"k":0})", 0},
      {R"({"k":18446744073709551615})", 18446744073709551615ull},
      {R"({"k":18446744073709551616})", std::nullopt},
      {R"({"k":-1})", std::nullopt},
      {R"({"k":2.0})", std::nullopt},
      {R"({"k":1e3})", std::nullopt},
      {R"({"k":"3"})", std::nullopt},
      {R"({"k":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = optional_integer(json(c.args), "k", 5, "mem_recall");
    if (c.value) {
      ASSERT_TRUE(r) << c.args;
      EXPECT_EQ(*r, *c.value) << c.args;
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), ToolError::bad_arguments("mem_recall", "'k' must be an integer")) << c.args;
    }
  }
  // A built value may carry the sign the reader never writes.
  JsonValue plus = JsonValue::object();
  plus.as_object().insert_or_assign("k", JsonValue::number("+7"));
  EXPECT_EQ(*optional_integer(plus, "k", 5, "t"), 7u);
}

TEST(ToolArguments, OptionalStringListAndBool) {
  EXPECT_TRUE(optional_string_list(json("{}"), "kinds", "t")->empty());
  EXPECT_TRUE(optional_string_list(json(R"({"kinds":[]})"), "kinds", "t")->empty());
  EXPECT_EQ(*optional_string_list(json(R"({"kinds":["b","a",""]})"), "kinds", "t"),
            (std::vector<std::string>{"b", "a", ""}));
  for (const char* args : {R"({"kinds":["fact",1]})", R"({"kinds":"fact"})", R"({"kinds":null})"}) {
    auto r = optional_string_list(json(args), "kinds", "t");
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().detail(), "'kinds' must be an array of strings") << args;
  }

  EXPECT_FALSE(*optional_bool(json("{}"), "attest", "t"));
  EXPECT_TRUE(*optional_bool(json(R"({"attest":true})"), "attest", "t"));
  for (const char* args : {R"({"attest":"true"})", R"({"attest":1})", R"({"attest":null})"}) {
    auto r = optional_bool(json(args), "attest", "t");
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().detail(), "'attest' must be a boolean") << args;
  }
}

TEST(ToolArguments, ResultObjectsWriteTheirKeysInByteOrder) {
  JsonValue o = JsonValue::object();
  o.as_object().insert_or_assign("text", JsonValue::string("x"));
  o.as_object().insert_or_assign("id", JsonValue::number("1"));
  o.as_object().insert_or_assign("kind", JsonValue::string("fact"));
  EXPECT_EQ(sql::json::to_json_text(o), R"({"id":1,"kind":"fact","text":"x"})");
}

TEST(ToolArguments, QuotedForms) {
  EXPECT_EQ(quoted("ls"), "\"ls\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("t\tn\n\x01\x7f\xc2\x85é"), "\"t\\tn\\n\\u{1}\\u{7f}\\u{85}é\"");
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"/srv/a", "/srv/b"}), "[\"/srv/a\", \"/srv/b\"]");
}

}  // namespace
}  // namespace roz::ai
