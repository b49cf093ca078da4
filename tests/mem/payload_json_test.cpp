#include "mem/payload_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/allocation_probe.h"
#include "json_fixture.h"

namespace roz::mem {
namespace {

std::string compact(std::string_view text) {
  std::string out;
  write_compact_json(parse(text), out);
  return out;
}

TEST(PayloadJsonTest, CanonicalText) {
  EXPECT_EQ(compact("{\"b\": 1, \"a\": 2}"), "{\"a\":2,\"b\":1}");
  EXPECT_EQ(compact("{ }"), "{}");
  EXPECT_EQ(compact("[ ]"), "[]");
  EXPECT_EQ(compact("\"\\n\\t\\u0001/\""), "\"\\n\\t\\u0001/\"");
  EXPECT_EQ(compact("1E5"), "1e+5");
  EXPECT_EQ(compact("2.50"), "2.50");
}

// The first string or key holding U+0000 in document order, by its path.
TEST(PayloadJsonTest, PlaceOfTheNulCharacter) {
  const struct {
    const char* json;
    std::optional<std::string> place;
  } cases[] = {
      {R"({"a": "x", "b": [1, "\\u0000"]})", std::nullopt},  // a backslash and "u0000", no NUL
      {R"("a\u0000")", "$"},
      {R"({"k": "a\u0000b"})", "$.k"},
      {R"({"a": [1, {"x y": "\u0000"}], "b": "\u0000"})", "$.a[1].\"x y\""},
      {R"({"b\u0000": 1, "a": {"c": ["\u0000"]}})", "$.a.c[0]"},
      {R"({"k\u0000": {"z": "\u0000"}})", "the key $.\"k\\u0000\""},
      {R"([[], [[{"_1": "\u0000"}]]])", "$[1][0][0]._1"},
      {R"({"1a": "\u0000"})", "$.\"1a\""},
  };
  for (const auto& c : cases) EXPECT_EQ(nul_character_place(parse(c.json)), c.place) << c.json;
}

// The first number JSONB cannot hold (neither a 64-bit integer nor a finite
// double), in document order, by its path and its text as read.
TEST(PayloadJsonTest, PlaceOfANumberBeyondTheDoubleRange) {
  const std::string digits(400, '9');
  const struct {
    std::string json;
    std::optional<std::string> place;
    std::string text;
  } cases[] = {
      {R"({"a": [1, -9223372036854775808, 1.7976931348623157e308, 1e-400, 0.1], "b": "1e400"})", std::nullopt, ""},
      {"[" + digits.substr(0, 300) + ", -" + digits.substr(0, 308) + "]", std::nullopt, ""},
      {"1e400", "$", "1e+400"},
      {R"({"a": {"b": [0, -1.8e308]}, "c": 1e999})", "$.a.b[1]", "-1.8e+308"},
      {R"({"x y": 1E309})", "$.\"x y\"", "1e+309"},
      {"[" + digits + "]", "$[0]", digits},
      {"[9223372036854775808, 1e400]", "$[1]", "1e+400"},
  };
  for (const auto& c : cases) {
    const auto found = unstorable_number_place(parse(c.json));
    EXPECT_EQ(found ? std::optional<std::string>(found->path) : std::nullopt, c.place) << c.json;
    if (found) {
      EXPECT_EQ(found->text, c.text) << c.json;
    }
  }
}

TEST(PayloadJsonTest, Containment) {
  struct Case {
    const char* target;
    const char* filter;
    bool contains;
  };
  const Case cases[] = {
      {"[1, 2]", "1", true},
      {"[1, 2]", "[2]", true},
      {"[1, 2]", "[]", true},
      {"[1, 2]", "[[1]]", false},
      {"[1, 2]", "{\"a\": 1}", false},
      {"[]", "[1]", false},
      {"{\"tags\": [\"x\", \"y\"]}", "{\"tags\": [\"y\"]}", true},
      {"{\"tags\": [\"x\", \"y\"]}", "{\"tags\": \"y\"}", false},
      {"{\"a\": 1}", "{}", true},
      {"{}", "{\"a\": 1}", false},
      {"1", "1.0", false},
      {"{\"a\": 1}", "{\"a\": 1.0}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_contains(parse(c.target), parse(c.filter)), c.contains) << c.target << " @> " << c.filter;
  }
  EXPECT_FALSE(json_equal(parse("1"), parse("1.0")));
  EXPECT_TRUE(json_equal(parse("{\"b\":[1],\"a\":null}"), parse("{\"a\":null,\"b\":[1]}")));
}

// Every text of the tree, with the capacity it was given.
void texts(JsonValue& v, std::vector<std::string*>& out) {
  switch (v.kind()) {
    case JsonValue::Kind::Number: out.push_back(&v.number_text()); break;
    case JsonValue::Kind::String: out.push_back(&v.as_string()); break;
    case JsonValue::Kind::Array:
      for (JsonValue& e : v.as_array()) texts(e, out);
      break;
    case JsonValue::Kind::Object:
      for (auto& m : v.as_object()) {
        out.push_back(&m.key);
        texts(m.value, out);
      }
      break;
    default: break;
  }
}

TEST(PayloadJsonTest, WipeZeroesStringsKeysAndNumbers) {
  JsonValue v = parse("{\"secret key of some length\": [\"a long secret string value here\", 123456789012345678901234567890]}");
  std::vector<std::string*> all;
  texts(v, all);
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::size_t> capacities;
  for (std::string* s : all) capacities.push_back(s->capacity());
  overwrite_json_text(v);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(all[i]->empty());
    for (std::size_t b = 0; b < capacities[i]; ++b) ASSERT_EQ(all[i]->data()[b], '\0') << i << " " << b;
  }
  wipe_json(v);
  EXPECT_TRUE(v.is_null());
  wipe_json(v);
  EXPECT_TRUE(v.is_null());
}

// A secret string under `depth` arrays, each beside a number.
JsonValue nested_secret(int depth) {
  JsonValue v = JsonValue::string("a secret string that the wipe must reach");
  for (int i = 0; i < depth; ++i) {
    sql::json::JsonArray wrapper;
    wrapper.push_back(JsonValue::number("12345678901234567890"));
    wrapper.push_back(std::move(v));
    v = JsonValue::array(std::move(wrapper));
  }
  return v;
}

std::string& bottom(JsonValue& v, int depth) {
  JsonValue* node = &v;
  for (int i = 0; i < depth; ++i) node = &node->as_array()[1];
  return node->as_string();
}

// The wipe runs in destructors, where memory may be short: it allocates
// nothing for any tree a reader makes, and still reaches the bottom of one
// past the depth it walks on the call stack.
TEST(PayloadJsonTest, WipeAllocatesNothingAndReachesEveryLevel) {
  namespace probe = roz::test::allocation_probe;
  for (int depth : {0, 1, 127, 256, 300}) {
    JsonValue v = nested_secret(depth);
    std::string* secret = &bottom(v, depth);
    const std::size_t capacity = secret->capacity();
    probe::start();
    overwrite_json_text(v);
    probe::stop();
    if (depth <= 256) {
      EXPECT_EQ(probe::count.load(), 0) << depth;
    }
    EXPECT_TRUE(secret->empty()) << depth;
    for (std::size_t b = 0; b < capacity; ++b) ASSERT_EQ(secret->data()[b], '\0') << depth << " " << b;
  }
}

}  // namespace
}  // namespace roz::mem
