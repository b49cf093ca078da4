#include "sql/json/gin_terms.h"

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "sql/json/jsonb.h"

namespace roz::sql::json {
namespace {

using testing::doc;
using testing::hex;

// The terms of a JSON text, each in hex, sorted and distinct.
std::vector<std::string> keys_of(std::string_view text, std::uint8_t op_class) {
  auto keys = jsonb_gin_keys(Value::json(text), op_class, nullptr);
  EXPECT_TRUE(keys.has_value()) << text;
  std::vector<std::string> out;
  if (keys) {
    for (const GinTerm& k : *keys) out.push_back(hex(k));
  }
  return out;
}

std::string le32(std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return hex(b);
}

TEST(GinTerms, JsonbOpsTerms) {
  struct Case {
    const char* document;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      // A member whose value is an array gives no pair term.
      {R"({"a":1,"b":[true,"x"]})", {"01 61", "01 62", "02 61 00 31", "03 74 72 75 65", "03 78"}},
      {R"({"a":{"b":1}})", {"01 61", "01 62", "02 62 00 31"}},
      {R"([1,"x",[true]])", {"03 31", "03 74 72 75 65", "03 78"}},
      // Numbers keep their text; null, true and false are spelled out.
      {R"([1.0,null,false])", {"03 31 2e 30", "03 66 61 6c 73 65", "03 6e 75 6c 6c"}},
      // A key repeated at two depths and a repeated element give one term.
      {R"({"a":{"a":[2,2]}})", {"01 61", "03 32"}},
      {R"("x")", {}},
      {"7", {}},
      {"{}", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.document, kJsonbOps), c.keys) << c.document;
}

TEST(GinTerms, PathOpsTerms) {
  // The stored bytes of name32 of "a" and of int32(7).
  EXPECT_EQ(le32(static_cast<std::uint32_t>(term_hash(std::vector<std::uint8_t>{'a'}))), "3d ce 0e 19");
  const std::vector<std::string> seven = {"1c 26 d0 37"};
  struct Case {
    const char* document;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"7", seven},
      {"[7, 7.0]", seven},
      {"[[7e0], 70e-1]", seven},
      {R"({"a":7})", {"66 ba cd 05"}},
      {R"({"a":[7]})", {"66 ba cd 05"}},
      {"null", {"01 00 00 00"}},
      {"true", {"02 00 00 00"}},
      {"false", {"04 00 00 00"}},
      {"{}", {}},
      {"[]", {}},
      {"[{}, []]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_of(c.document, kJsonbPathOps), c.keys) << c.document;

  // Numerically equal numbers share a term, a string holding one does not.
  struct Same {
    const char* a;
    const char* b;
    bool same;
  };
  const Same pairs[] = {{"1", "1.0", true},     {"0", "-0.0", true},  {"0.5", "0.50", true},
                        {"0.5", R"("0.5")", false}, {"1", "2", false}, {"18446744073709551615", "1.8446744073709552e19", false},
                        {R"({"a":{"b":1}})", R"({"b":{"a":1}})", false}};
  for (const Same& p : pairs) {
    EXPECT_EQ(keys_of(p.a, kJsonbPathOps) == keys_of(p.b, kJsonbPathOps), p.same) << p.a << " " << p.b;
  }
  // Numbers beyond a double (only a JSON text holds them) hash like 0.
  auto huge = jsonb_gin_keys(Value::json("[1e400, 0]"), kJsonbPathOps, nullptr);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->size(), 1u);
}

TEST(GinTerms, ColumnValues) {
  // JSON text and JSONB of one document index alike; NULL has no terms.
  const char* text = R"({"k":["v",{"n":null}],"z":2})";
  for (std::uint8_t op_class : {kJsonbOps, kJsonbPathOps}) {
    auto from_text = jsonb_gin_keys(Value::json(text), op_class, nullptr);
    auto from_jsonb = jsonb_gin_keys(Value::jsonb(testing::jsonb(text)), op_class, nullptr);
    ASSERT_TRUE(from_text.has_value() && from_jsonb.has_value());
    EXPECT_EQ(*from_text, *from_jsonb);
    EXPECT_FALSE(from_text->empty());
    EXPECT_TRUE(jsonb_gin_keys(Value::null(), op_class, nullptr)->empty());
    EXPECT_EQ(jsonb_gin_keys(Value::text(text), op_class, nullptr).error().message(),
              "type mismatch: expected JSON or JSONB, got TEXT");
  }
  EXPECT_FALSE(jsonb_gin_keys(Value::json("{"), kJsonbOps, nullptr).has_value());
}

TEST(GinTerms, Cancellation) {
  std::string big = "[";
  for (int i = 0; i < 1000; ++i) big += std::to_string(i) + ",";
  big += std::string(R"({")") + std::string(20000, 'k') + R"(":")" + std::string(20000, 'v') + R"("}])";
  const Value value = Value::jsonb(testing::jsonb(big));
  CancelFlag flag{false};
  for (std::uint8_t op_class : {kJsonbOps, kJsonbPathOps}) {
    auto polled = jsonb_gin_keys(value, op_class, &flag);
    auto plain = jsonb_gin_keys(value, op_class, nullptr);
    ASSERT_TRUE(polled.has_value() && plain.has_value());
    EXPECT_EQ(*polled, *plain);
  }
  flag = true;
  for (const Value& v : {value, Value::null()}) {
    EXPECT_TRUE(jsonb_gin_keys(v, kJsonbOps, &flag).error().is_interrupted());
  }

  // A flag set while the walk runs ends it, with nothing returned.
  const JsonValue document = doc(big);
  struct Walk {
    const char* what;
    std::function<std::expected<void, JsonError>(std::vector<GinTerm>&, CancelPoll&)> run;
  };
  const Walk walks[] = {
      {"jsonb_ops", [&](auto& out, auto& poll) { return jsonb_ops_terms(document, out, poll); }},
      {"jsonb_path_ops", [&](auto& out, auto& poll) { return jsonb_path_ops_terms(document, 0, out, poll); }},
  };
  for (const Walk& walk : walks) {
    std::vector<GinTerm> out;
    CancelPoll poll(&flag);
    auto walked = walk.run(out, poll);
    ASSERT_FALSE(walked.has_value()) << walk.what;
    EXPECT_TRUE(walked.error().is_interrupted()) << walk.what;
  }
}

}  // namespace
}  // namespace roz::sql::json
