#include "sql/json/json_convert.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"
#include "sql/json/json_render.h"
#include "sql/json/jsonb.h"

namespace roz::sql::json {
namespace {

std::string as_json(const Value& v) {
  CancelPoll poll;
  auto r = to_json(v, poll);
  return r ? to_json_text(*r) : "ERROR " + r.error().message();
}

TEST(JsonConvert, SqlValuesToDocuments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  const std::uint8_t blob[] = {0x00, 0xAB, 0x10};
  const float vec[] = {0.1f, fnan, -2.0f, std::numeric_limits<float>::infinity()};
  struct Case {
    Value value;
    std::string json;
  };
  const std::vector<Case> cases = {
      {Value::null(), "null"},
      {Value::integer(0), "0"},
      {Value::integer(INT64_MIN), "-9223372036854775808"},
      {Value::real(0.0), "0.0"},
      {Value::real(-0.0), "-0.0"},
      {Value::real(1e15), "1000000000000000.0"},
      {Value::real(1e16), "1e+16"},
      {Value::real(0.00001), "0.00001"},
      {Value::real(0.000001), "1e-6"},
      {Value::real(nan), "ERROR invalid value: non-finite number"},
      {Value::real(-std::numeric_limits<double>::infinity()), "ERROR invalid value: non-finite number"},
      {Value::text("t\"\xc3\xa9"), "\"t\\\"\xc3\xa9\""},
      {Value::blob(blob), "\"00ab10\""},
      {Value::blob({}), "\"\""},
      {Value::boolean(false), "false"},
      {Value::json(R"({"b":1, "a":1.50})"), R"({"a":1.50,"b":1})"},
      {Value::json("[1,"), "ERROR invalid value: invalid JSON: EOF while parsing a value at line 1 column 3"},
      {*jsonb_value_from_text(R"({"b":1,"a":1.50})", nullptr), R"({"a":1.5,"b":1})"},
      {Value::array(std::vector<Value>{}), "[]"},
      {Value::array(std::vector<Value>{Value::integer(1), Value::array(std::vector<Value>{Value::text("x")}),
                                       Value::null()}),
       R"([1,["x"],null])"},
      {Value::array(std::vector<Value>{Value::real(nan)}), "ERROR invalid value: non-finite number"},
      {Value::vector(vec), "[0.10000000149011612,null,-2.0,null]"},
      {Value::time(45'000'500'000), "\"12:30:00.500000\""},
      {Value::date(-719'528), "\"0001-01-01 BC\""},
      {Value::timestamp(std::numeric_limits<std::int64_t>::max()), "\"infinity\""},
      {Value::interval(14, 3, 0), "\"1 year 2 mons 3 days\""},
      {Value::tsvector(std::vector<std::uint8_t>{1, 1, 0, 0, 0, 3, 0, 'c', 'a', 't', 0, 0}), "\"'cat'\""},
      {Value::tsvector({}), "ERROR invalid value: empty tsvector"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_json(c.value), c.json) << c.json;
}

TEST(JsonConvert, DocumentsToSqlValues) {
  const JsonValue d = testing::doc(R"({"b":[1.50, "x"], "a":null})");
  auto j = json_to_sql_value(d, ValueKind::Json);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->kind(), ValueKind::Json);
  EXPECT_EQ(j->as_text(), R"({"a":null,"b":[1.50,"x"]})");
  auto b = json_to_sql_value(d, ValueKind::Jsonb);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind(), ValueKind::Jsonb);
  EXPECT_EQ(to_json_text(*decode_jsonb_document(b->as_bytes())), R"({"a":null,"b":[1.5,"x"]})");
  EXPECT_EQ(json_to_sql_value(d, ValueKind::Text).error().message(), "invalid value: cannot serialize JSON to TEXT");
  EXPECT_EQ(json_to_sql_value(d, DataType::vector(3)).error().message(),
            "invalid value: cannot serialize JSON to VECTOR(3)");
  EXPECT_EQ(json_to_sql_value(testing::doc("1e999"), ValueKind::Jsonb).error().message(),
            "invalid value: unsupported number: 1e+999");
  CancelFlag tripped{true};
  CancelPoll poll(&tripped);
  EXPECT_TRUE(json_to_sql_value_cancellable(d, ValueKind::Json, poll).error().is_interrupted());
}

TEST(JsonConvert, ReadingDocuments) {
  CancelPoll poll;
  EXPECT_EQ(value_to_json(Value::integer(1), poll).error().message(),
            "type mismatch: expected JSON or JSONB, got INTEGER");
  EXPECT_EQ(value_to_json(Value::null(), poll).error().message(), "type mismatch: expected JSON or JSONB, got NULL");
  EXPECT_EQ(value_to_json(Value::text("{}"), poll).error().message(),
            "type mismatch: expected JSON or JSONB, got TEXT");
  const std::uint8_t trailing[] = {0x00, 0x00};
  EXPECT_EQ(value_to_json(Value::jsonb(trailing), poll).error().message(), "invalid value: trailing bytes in JSONB");

  EXPECT_EQ(jsonb_value_from_text(R"(["\u0000"])", nullptr).error().message(),
            "invalid value: unsupported Unicode escape sequence \\u0000");
  EXPECT_TRUE(value_to_json(Value::json(R"(["\u0000"])"), poll));
  CancelFlag tripped{true};
  EXPECT_EQ(jsonb_value_from_text("[]", &tripped).error().message(), "the operation was cancelled");
}

}  // namespace
}  // namespace roz::sql::json
