#include "sql/json/json_render.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"

namespace roz::sql::json {
namespace {

using testing::doc;

std::string pretty(const JsonValue& v) {
  std::string out;
  write_json_pretty(v, out);
  return out;
}

TEST(JsonRender, CompactAndPrettyLayouts) {
  struct Case {
    std::string text;
    std::string compact;
    std::string pretty;
  };
  const std::vector<Case> cases = {
      {"{}", "{}", "{}"},
      {"[ ]", "[]", "[]"},
      {R"({"a":[1,2]})", R"({"a":[1,2]})", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {R"({"b":[], "a":{}})", R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {R"([1.50, 1E+20, -0, true, null])", "[1.50,1e+20,0,true,null]",
       "[\n  1.50,\n  1e+20,\n  0,\n  true,\n  null\n]"},
      {R"([[{"x":"y"}]])", R"([[{"x":"y"}]])", "[\n  [\n    {\n      \"x\": \"y\"\n    }\n  ]\n]"},
      {"\"s\"", "\"s\"", "\"s\""},
      {"12.5e-3", "12.5e-3", "12.5e-3"},
  };
  for (const Case& c : cases) {
    const JsonValue d = doc(c.text);
    EXPECT_EQ(to_json_text(d), c.compact) << c.text;
    EXPECT_EQ(pretty(d), c.pretty) << c.text;
  }
}

TEST(JsonRender, KeysComeOutInByteOrder) {
  JsonObject o;
  o.insert_or_assign("b", JsonValue::number("1"));
  o.insert_or_assign("a", JsonValue::number("2"));
  o.insert_or_assign("B", JsonValue::number("3"));
  o.insert_or_assign("\xc3\xa9", JsonValue::number("4"));
  o.insert_or_assign("ab", JsonValue::number("5"));
  EXPECT_EQ(to_json_text(JsonValue::object(std::move(o))), "{\"B\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonRender, EveryEscapeClass) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  all += "\"\\/\x7f \xc3\xa9\xf0\x9f\x98\x80z";
  std::string out;
  write_json_string(all, out);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f \xc3\xa9\xf0\x9f\x98\x80z\"");
  // The escapes read back as the same string, keys included.
  JsonObject o;
  o.insert_or_assign(all, JsonValue::string(all));
  const std::string text = to_json_text(JsonValue::object(o));
  auto back = parse_json_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, JsonValue::object(o));
}

TEST(JsonRender, WithACancellationFlag) {
  std::string big = "[";
  for (int i = 0; i < 300; ++i) big += "{\"k\":\"" + std::string(100, 'x') + "\\n\"},";
  big += "\"" + std::string(3 * kCancelBlockBytes + 5, 'y') + "\"]";
  const JsonValue d = doc(big);
  CancelFlag idle{false};
  for (bool p : {false, true}) {
    auto plain = render_json(d, p, CancelPoll());
    auto polled = render_json(d, p, CancelPoll(&idle));
    ASSERT_TRUE(plain && polled);
    EXPECT_EQ(*plain, *polled);
  }
  CancelFlag tripped{true};
  EXPECT_TRUE(render_json(JsonValue::null(), false, CancelPoll(&tripped)).error().is_interrupted());
  EXPECT_TRUE(render_json(d, true, CancelPoll(&tripped)).error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql::json
