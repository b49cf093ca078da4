#include "sql/json/json_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "sql/json/json_render.h"
#include "support/seed.h"

namespace roz::sql::json {
namespace {

std::string error_of(std::string_view text, const CancelFlag* flag = nullptr) {
  CancelPoll poll(flag);
  auto r = parse_json_text(text, poll);
  if (r) return "ok";
  return r.error().message();
}

TEST(JsonReader, EveryFailureWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"True", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tRue", "expected ident at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"true false", "trailing characters at line 1 column 6"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ude00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\udfff\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"x\\udcff\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"x\\ud800\"", "lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\ud83d\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud83d", "EOF while parsing a string at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), "invalid JSON: " + c.message) << "text: " << c.text;
  }
}

TEST(JsonReader, NestingBudgetAllows127OpenContainers) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(error_of(ok), "ok");
  EXPECT_EQ(error_of(std::string(128, '[')), "invalid JSON: recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "invalid JSON: recursion limit exceeded at line 1 column 636");
  // Closing gives the budget back: two deep siblings under one parent.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  EXPECT_EQ(error_of("[" + deep + "," + deep + "]"), "ok");
}

TEST(JsonReader, ObjectsKeepTheLastOfRepeatedKeysInKeyOrder) {
  auto doc = parse_json_text(R"({"b":1,"a":2,"a":3,"B":4,"":5,"ab":6})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(to_json_text(*doc), R"({"":5,"B":4,"a":3,"ab":6,"b":1})");
  // Asked for, the first repeat (in the order objects close) is named with
  // its depth; keys spelled by escapes are the same keys.
  struct Case {
    const char* text;
    std::optional<RepeatedKey> repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"A":3})", std::nullopt},
      {R"({"a":{"x":1,"x":2},"a":3})", RepeatedKey{"x", 2}},
      {R"({"id":1,"p":[{"k":1}],"id":2})", RepeatedKey{"id", 1}},
      {R"([{"k":1},{"k":1,"k":1}])", RepeatedKey{"k", 2}},
  };
  for (const Case& c : cases) {
    CancelPoll poll;
    std::optional<RepeatedKey> repeated = RepeatedKey{"stale", 9};
    ASSERT_TRUE(parse_json_text(c.text, poll, NumberSpelling::Reader, repeated)) << c.text;
    EXPECT_EQ(repeated, c.repeated) << c.text;
  }
}

TEST(JsonReader, NumberTexts) {
  struct Case {
    std::string text;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"1E5", "1e+5"},       {"1e5", "1e+5"},       {"1e+5", "1e+5"},
      {"1E-05", "1e-05"},    {"-0", "0"},           {"-0.0", "-0.0"},
      {"-0e0", "-0e+0"},     {"1.50", "1.50"},      {"2.50e-03", "2.50e-03"},
      {"0", "0"},            {"-12", "-12"},        {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    auto doc = parse_json_text(" " + c.text + " ");
    ASSERT_TRUE(doc) << c.text;
    ASSERT_TRUE(doc->is_number());
    EXPECT_EQ(doc->number_text(), c.kept) << c.text;
  }
}

TEST(JsonReader, StringEscapes) {
  auto doc = parse_json_text(R"(["\"\\\/\b\f\n\r\t", "\u0000\u00e9\u20AC", "\ud83d\ude00", "é😀"])");
  ASSERT_TRUE(doc);
  const JsonArray& a = doc->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), std::string("\0\xc3\xa9\xe2\x82\xac", 6));
  EXPECT_EQ(a[2].as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(a[3].as_string(), "é😀");
}

TEST(JsonReader, BareScalarsAndWhitespace) {
  EXPECT_TRUE(parse_json_text(" \t\r\ntrue \n")->as_bool());
  EXPECT_TRUE(parse_json_text("null")->is_null());
  EXPECT_EQ(parse_json_text("\"x\"")->as_string(), "x");
  // Only the four JSON white space bytes count; a form feed does not.
  EXPECT_EQ(error_of("\f1"), "invalid JSON: expected value at line 1 column 1");
}

TEST(JsonReader, CancellationFlag) {
  CancelFlag tripped{true};
  EXPECT_EQ(error_of("[1,2,3]", &tripped), "the operation was cancelled");
  // A tripped flag wins over a syntax error too.
  EXPECT_EQ(error_of("[1,", &tripped), "the operation was cancelled");

  // Read block-wise, a long text gives the same document and the same errors.
  CancelFlag idle{false};
  std::string big = "[";
  for (int i = 0; i < 5000; ++i) big += "{\"k" + std::to_string(i) + "\":\"" + std::string(7, 'x') + "é\"},";
  big += "1]";
  ASSERT_GT(big.size(), 3 * kCancelBlockBytes);
  CancelPoll with(&idle);
  auto a = parse_json_text(big, with);
  auto b = parse_json_text(big);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::string broken = big;
  broken[broken.size() - 2] = 'x';
  EXPECT_EQ(error_of(broken, &idle), error_of(broken));
  EXPECT_NE(error_of(broken), "ok");
}

// Damaged texts of several blocks: reading in place and reading block-wise
// (a flag present) give the same document or the same error, and whatever
// parses renders to a text that parses back to it.
TEST(JsonReader, BlockWiseReadingAgreesOnDamagedTexts) {
  const std::uint64_t seed = roz::test::storage_seed("JsonReader.BlockWiseReadingAgreesOnDamagedTexts");
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::DocumentGenerator gen(seed);
  CancelFlag idle{false};
  const std::string noise = "\\\"\\u{}[],:\n\t0-e.\xc3\xa9\xf0\x9f";
  for (int round = 0; round < 60; ++round) {
    JsonArray items;
    for (std::size_t size = 0; size < 3 * kCancelBlockBytes;) {
      items.push_back(gen.next());
      size += to_json_text(items.back()).size();
    }
    std::string text;
    write_json_pretty(JsonValue::array(std::move(items)), text);
    for (int edits = gen.pick(4); edits > 0; --edits) {
      const std::size_t at = gen.rng()() % text.size();
      text[at] = noise[static_cast<std::size_t>(gen.pick(static_cast<int>(noise.size())))];
    }
    CancelPoll polled(&idle);
    auto a = parse_json_text(text);
    auto b = parse_json_text(text, polled);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      ASSERT_EQ(a.error().message(), b.error().message());
      continue;
    }
    ASSERT_EQ(*a, *b);
    auto again = parse_json_text(to_json_text(*a));
    ASSERT_TRUE(again);
    ASSERT_EQ(*again, *a);
  }
}

}  // namespace
}  // namespace roz::sql::json
