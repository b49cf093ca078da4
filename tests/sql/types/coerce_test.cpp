#include "sql/types/coerce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "sql/types/display.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using test::describe;
using test::hex;
using test::identical;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Case {
  Value in;
  DataType target;
  std::optional<Value> want;
};

TEST(CastFromText, TableOfPairs) {
  const float three[] = {1, 2, 3};
  const Value vec3 = Value::vector(three);
  const Case cases[] = {
      {Value::null(), ValueKind::Date, Value::null()},
      {Value::integer(1), ValueKind::Null, Value::null()},
      {Value::text("x"), ValueKind::Text, Value::text("x")},
      {Value::integer(3), ValueKind::Real, Value::real(3.0)},
      {Value::integer(-2), ValueKind::Boolean, Value::boolean(true)},
      {Value::integer(86400000000), ValueKind::Time, Value::time(86400000000)},
      {Value::integer(86400000001), ValueKind::Time, std::nullopt},
      {Value::integer(-1), ValueKind::Time, std::nullopt},
      {Value::integer(2147483646), ValueKind::Date, Value::date(2147483646)},
      {Value::integer(2147483647), ValueKind::Date, std::nullopt},
      {Value::integer(-2147483648), ValueKind::Date, std::nullopt},
      {Value::integer(9223372036854), ValueKind::Timestamp, Value::timestamp(9223372036854000000)},
      {Value::integer(9223372036855), ValueKind::Timestamp, std::nullopt},
      {Value::integer(-7), ValueKind::Interval, Value::interval(0, -7, 0)},
      {Value::integer(2147483648), ValueKind::Interval, std::nullopt},
      {Value::real(NAN), ValueKind::Integer, Value::integer(0)},
      {Value::real(1e300), ValueKind::Integer, Value::integer(kMax)},
      {Value::real(-1e300), ValueKind::Integer, Value::integer(kMin)},
      {Value::real(-2.7), ValueKind::Integer, Value::integer(-2)},
      {Value::boolean(true), ValueKind::Integer, Value::integer(1)},
      {Value::text(" 12:30 "), ValueKind::Time, Value::time(45000000000)},
      {Value::text("2024-01-01"), ValueKind::Date, Value::date(19723)},
      {Value::text("2024-13-01"), ValueKind::Date, std::nullopt},
      {Value::text("1970-01-01 00:00:01"), ValueKind::Timestamp, Value::timestamp(1000000)},
      {Value::text("1 day"), ValueKind::Interval, Value::interval(0, 1, 0)},
      {Value::text(" [1, 2] "), ValueKind::Json, Value::json(" [1, 2] ")},
      {Value::text("[1, 2"), ValueKind::Json, std::nullopt},
      {Value::text("\"\\u0000\""), ValueKind::Json, Value::json("\"\\u0000\"")},
      {Value::text("\"\\u0000\""), ValueKind::Jsonb, std::nullopt},
      {Value::time(1), ValueKind::Integer, Value::integer(1)},
      {Value::time(45000000000), ValueKind::Text, Value::text("12:30:00")},
      {Value::date(-1), ValueKind::Integer, Value::integer(-1)},
      {Value::date(kDatePositiveInfinity), ValueKind::Integer, std::nullopt},
      {Value::date(1), ValueKind::Timestamp, Value::timestamp(kMicrosPerDay)},
      {Value::date(106751992), ValueKind::Timestamp, std::nullopt},
      {Value::date(kDateNegativeInfinity), ValueKind::Timestamp, Value::timestamp(kTimestampNegativeInfinity)},
      // Timestamp to INTEGER truncates toward zero, to DATE rounds down.
      {Value::timestamp(-1), ValueKind::Integer, Value::integer(0)},
      {Value::timestamp(-1), ValueKind::Date, Value::date(-1)},
      {Value::timestamp(kTimestampNegativeInfinity), ValueKind::Date, Value::date(kDateNegativeInfinity)},
      {Value::timestamp(kTimestampNegativeInfinity), ValueKind::Integer, std::nullopt},
      {Value::timestamp(kTimestampPositiveInfinity), ValueKind::Text, Value::text("infinity")},
      {Value::interval(0, 0, -5400000000), ValueKind::Text, Value::text("-01:30:00")},
      {Value::interval(0, 1, 0), ValueKind::Integer, std::nullopt},
      {Value::json("[1, {\"b\":2}]"), ValueKind::Text, Value::text("[1, {\"b\":2}]")},
      {Value::jsonb(hex("FF")), ValueKind::Json, std::nullopt},
      {vec3, DataType::vector(3), vec3},
      {vec3, DataType::vector(4), std::nullopt},
      // Pairs outside the table.
      {Value::text("12"), ValueKind::Integer, std::nullopt},
      {Value::text("1.5"), ValueKind::Real, std::nullopt},
      {Value::text("true"), ValueKind::Boolean, std::nullopt},
      {Value::text("[1,2,3]"), DataType::vector(3), std::nullopt},
      {Value::integer(1), ValueKind::Text, std::nullopt},
      {Value::real(1.5), ValueKind::Boolean, std::nullopt},
      {Value::blob(hex("61")), ValueKind::Text, std::nullopt},
      {Value::array(std::vector<Value>{}), ValueKind::Text, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cast_from_text(c.in, c.target);
    const std::string what = describe(c.in) + " -> " + c.target.to_string();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << what;
      EXPECT_TRUE(identical(*got, *c.want)) << what << " gave " << describe(*got);
    } else {
      EXPECT_FALSE(got.has_value()) << what << " gave " << describe(*got);
    }
  }
  // JSON through JSONB and back: the bytes render without the spaces.
  auto jsonb = cast_from_text(Value::json(" [1, 2] "), ValueKind::Jsonb);
  ASSERT_TRUE(jsonb.has_value());
  EXPECT_TRUE(identical(*cast_from_text(*jsonb, ValueKind::Text), Value::text("[1,2]")));
}

TEST(CastFromText, JsonReadersReportTheirMessages) {
  EXPECT_TRUE(text_to_json(" [1, 2] ").has_value());
  EXPECT_EQ(text_to_json("[1, 2").error().message(), "invalid value: invalid JSON: EOF while parsing a list at line 1 column 5");
  EXPECT_EQ(text_to_jsonb("\"\\u0000\"").error().message(), "invalid value: unsupported Unicode escape sequence \\u0000");
  EXPECT_EQ(text_to_jsonb("[1e999]").error().message(), "invalid value: unsupported number: 1e+999");
}

TEST(VectorLiteral, ElementsAndCounts) {
  const struct {
    std::string_view text;
    std::size_t dimension;
    std::string_view want;  // display text, or the error message
  } cases[] = {
      {" [ 1 , 2.5 ,3 ] ", 3, "[1,2.5,3]"},
      {"1, 2, 3", 3, "[1,2,3]"},
      {"1,,2,", 2, "[1,2]"},
      {"[]", 0, "[]"},
      {"", 0, "[]"},
      {"[-1e-50, 1e38]", 2, "[-0,100000000000000000000000000000000000000]"},
      // Refused as a vector parameter holding one is; 1e39 reads as inf.
      {"[inf]", 1, "invalid value: vector literal contains non-finite values (NaN or inf)"},
      {"[1, -Infinity]", 2, "invalid value: vector literal contains non-finite values (NaN or inf)"},
      {"[NaN, 1]", 2, "invalid value: vector literal contains non-finite values (NaN or inf)"},
      {"[1e39]", 1, "invalid value: vector literal contains non-finite values (NaN or inf)"},
      {"[+1.5e2]", 1, "[150]"},
      {"[1,2,3", 3, "invalid value: invalid vector element: '[1'"},
      {"[", 1, "invalid value: invalid vector element: '['"},
      {"[1, x]", 2, "invalid value: invalid vector element: 'x'"},
      {"[0x10]", 1, "invalid value: invalid vector element: '0x10'"},
      {"[]", 3, "invalid value: vector literal has 0 elements, expected 3"},
      {"[1,2,3,4]", 3, "invalid value: vector literal has 4 elements, expected 3"},
  };
  for (const auto& c : cases) {
    auto got = parse_vector_literal(c.text, c.dimension);
    EXPECT_EQ(got ? format_value(*got) : got.error().message(), c.want) << "'" << c.text << "'";
  }
}

TEST(IntegerViaFloat, TruncatesAndSaturates) {
  EXPECT_EQ(parse_integer_via_float(" 3.9 "), 3);
  EXPECT_EQ(parse_integer_via_float("-2.5e3"), -2500);
  EXPECT_EQ(parse_integer_via_float("nan"), 0);
  EXPECT_EQ(parse_integer_via_float("1e30"), kMax);
  EXPECT_EQ(parse_integer_via_float("-1e30"), kMin);
  EXPECT_EQ(parse_integer_via_float("1.5.2"), std::nullopt);
  EXPECT_EQ(parse_integer_via_float(""), std::nullopt);
}

TEST(ColumnCoercion, RealsWithoutAnIntegerAreRefused) {
  // The general rule saturates; a stored column value must not change.
  const struct {
    double in;
    std::string message;
  } refused[] = {
      {NAN, "REAL value NaN cannot be stored in an INTEGER column"},
      {INFINITY, "REAL value inf cannot be stored in an INTEGER column"},
      {-INFINITY, "REAL value -inf cannot be stored in an INTEGER column"},
      {1e300, "REAL value 1e+300 cannot be stored in an INTEGER column"},
      {9223372036854775808.0, "REAL value 9223372036854775808 cannot be stored in an INTEGER column"},
      {-9223372036854777856.0, "REAL value -9223372036854777856 cannot be stored in an INTEGER column"},
  };
  for (const auto& r : refused) {
    auto got = coerce_to_column_type(Value::real(r.in), ValueKind::Integer, false);
    ASSERT_FALSE(got.has_value()) << r.in;
    EXPECT_EQ(got.error().message(), "invalid value: " + r.message);
  }
  const struct {
    double in;
    std::int64_t want;
  } kept[] = {{-2.7, -2}, {2.7, 2}, {-9223372036854775808.0, kMin}, {9223372036854774784.0, 9223372036854774784}};
  for (const auto& k : kept) {
    auto got = coerce_to_column_type(Value::real(k.in), ValueKind::Integer, false);
    ASSERT_TRUE(got.has_value()) << k.in;
    EXPECT_EQ(got->as_integer(), k.want);
  }
  // Explicit CAST keeps its saturating rule.
  EXPECT_EQ(cast_from_text(Value::real(NAN), ValueKind::Integer)->as_integer(), 0);
}

TEST(ColumnCoercion, GeneralAndStrictRules) {
  const struct {
    Value in;
    DataType target;
    std::optional<Value> general;
    std::optional<Value> strict;
  } cases[] = {
      {Value::text("12"), ValueKind::Integer, std::nullopt, Value::integer(12)},
      {Value::text("12.0"), ValueKind::Integer, std::nullopt, std::nullopt},
      {Value::text("+5"), ValueKind::Integer, std::nullopt, std::nullopt},
      {Value::text("007"), ValueKind::Integer, std::nullopt, std::nullopt},
      {Value::text(" 5"), ValueKind::Integer, std::nullopt, std::nullopt},
      {Value::text("2.5"), ValueKind::Real, std::nullopt, Value::real(2.5)},
      {Value::text("inf"), ValueKind::Real, std::nullopt, std::nullopt},
      {Value::text("1e400"), ValueKind::Real, std::nullopt, std::nullopt},
      {Value::integer(9007199254740993), ValueKind::Real, Value::real(9007199254740992.0), std::nullopt},
      {Value::integer(-9007199254740992), ValueKind::Real, Value::real(-9007199254740992.0),
       Value::real(-9007199254740992.0)},
      {Value::integer(1LL << 62), ValueKind::Real, Value::real(4611686018427387904.0),
       Value::real(4611686018427387904.0)},
      {Value::integer(1), ValueKind::Boolean, Value::boolean(true), Value::boolean(true)},
      {Value::integer(2), ValueKind::Boolean, Value::boolean(true), std::nullopt},
      {Value::real(3.0), ValueKind::Integer, Value::integer(3), Value::integer(3)},
      {Value::real(3.5), ValueKind::Integer, Value::integer(3), std::nullopt},
      {Value::timestamp(2 * kMicrosPerDay), ValueKind::Date, Value::date(2), Value::date(2)},
      {Value::timestamp(2 * kMicrosPerDay + 1), ValueKind::Date, Value::date(2), std::nullopt},
      {Value::timestamp(kTimestampPositiveInfinity), ValueKind::Date, Value::date(kDatePositiveInfinity),
       Value::date(kDatePositiveInfinity)},
      {Value::date(3), ValueKind::Timestamp, Value::timestamp(3 * kMicrosPerDay), Value::timestamp(3 * kMicrosPerDay)},
      {Value::text("2024-01-01"), ValueKind::Date, Value::date(19723), Value::date(19723)},
      {Value::json("{}"), ValueKind::Jsonb, Value::jsonb(hex("70")), Value::jsonb(hex("70"))},
      {Value::time(5), ValueKind::Integer, Value::integer(5), std::nullopt},
      {Value::null(), ValueKind::Integer, Value::null(), Value::null()},
  };
  for (const auto& c : cases) {
    for (bool strict : {false, true}) {
      const auto& want = strict ? c.strict : c.general;
      auto got = coerce_to_column_type(c.in, c.target, strict);
      const std::string what = describe(c.in) + " -> " + c.target.to_string() + (strict ? " strict" : "");
      if (want) {
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
        EXPECT_TRUE(identical(*got, *want)) << what << " gave " << describe(*got);
      } else {
        ASSERT_FALSE(got.has_value()) << what << " gave " << describe(*got);
        EXPECT_EQ(got.error().message(),
                  "type mismatch: expected " + c.target.to_string() + ", got " + c.in.data_type().to_string())
            << what;
      }
    }
  }
}

}  // namespace
}  // namespace roz::sql
