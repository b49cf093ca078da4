#include "sql/types/cast.h"

#include <gtest/gtest.h>

#include <atomic>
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
  std::optional<Value> want;  // absent: the cast fails with `error`
  std::string error;
};
Case to(Value in, DataType target, Value want) { return {std::move(in), target, std::move(want), ""}; }
Case refused(Value in, DataType target, std::string message) {
  return {std::move(in), target, std::nullopt, "invalid value: " + std::move(message)};
}

void run(const Case& c, const std::expected<Value, SqlError>& got) {
  const std::string what = describe(c.in) + " AS " + c.target.to_string();
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
    EXPECT_TRUE(identical(*got, *c.want)) << what << " gave " << describe(*got);
  } else {
    ASSERT_FALSE(got.has_value()) << what << " gave " << describe(*got);
    EXPECT_EQ(got.error().message(), c.error) << what;
  }
}

TEST(Cast, EveryTargetAndItsFailure) {
  const float three[] = {1, 2.5f, 3};
  const Value vec3 = Value::vector(three);
  const DataType integer = ValueKind::Integer, real = ValueKind::Real, text = ValueKind::Text,
                 blob = ValueKind::Blob, boolean = ValueKind::Boolean;
  const Case cases[] = {
      // NULL in, or the NULL type out.
      to(Value::null(), integer, Value::null()),
      to(Value::null(), DataType::vector(3), Value::null()),
      to(Value::integer(5), ValueKind::Null, Value::null()),
      // INTEGER.
      to(Value::text(" 42 "), integer, Value::integer(42)),
      to(Value::text("+7"), integer, Value::integer(7)),
      to(Value::text("4.7"), integer, Value::integer(4)),
      to(Value::text("-4.7"), integer, Value::integer(-4)),
      to(Value::text("3.9"), integer, Value::integer(3)),
      to(Value::text("-2.5e3"), integer, Value::integer(-2500)),
      to(Value::text("1e20"), integer, Value::integer(kMax)),
      to(Value::text("9223372036854775808"), integer, Value::integer(kMax)),
      to(Value::text("-9223372036854775808"), integer, Value::integer(kMin)),
      to(Value::text("nan"), integer, Value::integer(0)),
      to(Value::text("-Infinity"), integer, Value::integer(kMin)),
      to(Value::real(1e300), integer, Value::integer(kMax)),
      to(Value::real(-1e300), integer, Value::integer(kMin)),
      to(Value::real(NAN), integer, Value::integer(0)),
      to(Value::real(-2.7), integer, Value::integer(-2)),
      to(Value::boolean(true), integer, Value::integer(1)),
      refused(Value::text("abc"), integer, "cannot cast 'abc' to INTEGER"),
      refused(Value::text(" 4 2 "), integer, "cannot cast ' 4 2 ' to INTEGER"),
      refused(Value::text("0x10"), integer, "cannot cast '0x10' to INTEGER"),
      refused(Value::text(""), integer, "cannot cast '' to INTEGER"),
      refused(Value::date(18262), integer, "cannot cast DATE to INTEGER"),
      refused(Value::timestamp(0), integer, "cannot cast TIMESTAMP to INTEGER"),
      // REAL.
      to(Value::integer(kMax), real, Value::real(9223372036854775808.0)),
      to(Value::boolean(true), real, Value::real(1.0)),
      to(Value::text(" -1.5e-3 "), real, Value::real(-0.0015)),
      to(Value::text("1e400"), real, Value::real(INFINITY)),
      to(Value::text("-1e-400"), real, Value::real(-0.0)),
      to(Value::text(".5"), real, Value::real(0.5)),
      to(Value::text("INF"), real, Value::real(INFINITY)),
      refused(Value::text("1.5x"), real, "cannot cast '1.5x' to REAL"),
      refused(Value::text("nan(1)"), real, "cannot cast 'nan(1)' to REAL"),
      refused(Value::text("e5"), real, "cannot cast 'e5' to REAL"),
      refused(Value::interval(0, 1, 0), real, "cannot cast INTERVAL to REAL"),
      // TEXT: the value's text form.
      to(Value::real(2.0), text, Value::text("2.0")),
      to(Value::blob(hex("61 62")), text, Value::text("6162")),
      to(Value::boolean(false), text, Value::text("FALSE")),
      to(Value::date(-719528), text, Value::text("0001-01-01 BC")),
      to(Value::interval(14, 3, 0), text, Value::text("1 year 2 mons 3 days")),
      to(Value::json(" {\"a\": 1} "), text, Value::text(" {\"a\": 1} ")),
      to(vec3, text, Value::text("[1,2.5,3]")),
      refused(Value::jsonb(hex("FF")), text, "invalid JSONB type tag"),
      // BLOB.
      to(Value::text("abc"), blob, Value::blob(hex("61 62 63"))),
      to(Value::blob(hex("00")), blob, Value::blob(hex("00"))),
      refused(Value::integer(1), blob, "cannot cast INTEGER to BLOB"),
      // BOOLEAN.
      to(Value::text(" Yes "), boolean, Value::boolean(true)),
      to(Value::text("OFF"), boolean, Value::boolean(false)),
      to(Value::text("1"), boolean, Value::boolean(true)),
      to(Value::integer(5), boolean, Value::boolean(true)),
      to(Value::integer(0), boolean, Value::boolean(false)),
      refused(Value::text("t"), boolean, "cannot cast 't' to BOOLEAN"),
      refused(Value::text("y"), boolean, "cannot cast 'y' to BOOLEAN"),
      refused(Value::text(""), boolean, "cannot cast '' to BOOLEAN"),
      refused(Value::real(2.5), boolean, "cannot cast REAL to BOOLEAN"),
      // The date/time and full-text targets report only the types; a text
      // that is no JSON document says where it fails, as a literal's cast does.
      to(Value::integer(2147483646), ValueKind::Date, Value::date(2147483646)),
      refused(Value::integer(2147483647), ValueKind::Date, "cannot cast INTEGER to DATE"),
      to(Value::text("2024-01-01"), ValueKind::Date, Value::date(19723)),
      refused(Value::text("2024-13-01"), ValueKind::Date, "cannot cast TEXT to DATE: 2024-13-01: input is out of range"),
      to(Value::timestamp(-1), ValueKind::Date, Value::date(-1)),
      to(Value::integer(86400000000), ValueKind::Time, Value::time(86400000000)),
      refused(Value::integer(-1), ValueKind::Time, "cannot cast INTEGER to TIME"),
      refused(Value::text("25:00"), ValueKind::Time, "cannot cast TEXT to TIME: 25:00: input is out of range"),
      to(Value::integer(9223372036854), ValueKind::Timestamp, Value::timestamp(9223372036854000000)),
      refused(Value::integer(9223372036855), ValueKind::Timestamp, "cannot cast INTEGER to TIMESTAMP"),
      refused(Value::real(1.0), ValueKind::Timestamp, "cannot cast REAL to TIMESTAMP"),
      to(Value::integer(5), ValueKind::Interval, Value::interval(0, 5, 0)),
      to(Value::text("1 day"), ValueKind::Interval, Value::interval(0, 1, 0)),
      refused(Value::text("PT1D"), ValueKind::Interval,
              "cannot cast TEXT to INTERVAL: unknown unit 'D' (in_time=true)"),
      to(Value::text(" [1, 2] "), ValueKind::Json, Value::json(" [1, 2] ")),
      refused(Value::text("[1, 2"), ValueKind::Json, "invalid JSON: EOF while parsing a list at line 1 column 5"),
      refused(Value::integer(1), ValueKind::Json, "cannot cast INTEGER to JSON"),
      refused(Value::text("{\"a\":\"\\u0000\"}"), ValueKind::Jsonb, "unsupported Unicode escape sequence \\u0000"),
      // A text is read as a literal of the full-text type; its reader says
      // why one does not read.
      refused(Value::text("'cat':0"), ValueKind::TsVector,
              "tsvector position 0 at byte offset 6 is out of range (1 to 16383)"),
      refused(Value::text("cat dog"), ValueKind::TsQuery, "unexpected trailing input in tsquery: dog"),
      refused(Value::integer(1), ValueKind::TsVector, "cannot cast INTEGER to TSVECTOR"),
      refused(Value::integer(1), ValueKind::Array, "cannot cast INTEGER to ARRAY"),
      to(Value::array(std::vector<Value>{Value::integer(1)}), ValueKind::Array,
         Value::array(std::vector<Value>{Value::integer(1)})),
      // VECTOR(n).
      to(Value::text(" [ 1 , 2.5 ,3 ] "), DataType::vector(3), vec3),
      to(Value::text("1, 2.5, 3"), DataType::vector(3), vec3),
      to(vec3, DataType::vector(3), vec3),
      refused(vec3, DataType::vector(4), "cannot cast VECTOR(3) to VECTOR(4) (dim mismatch)"),
      refused(Value::text("[1,2]"), DataType::vector(3), "vector literal has 2 elements, expected 3"),
      refused(Value::text("[1,2,3"), DataType::vector(3), "invalid vector element: '[1'"),
      refused(Value::integer(1), DataType::vector(2), "cannot cast INTEGER to VECTOR(2)"),
  };
  for (const auto& c : cases) run(c, cast_value(c.in, c.target));
  // Without a flag the cancellable cast is the plain one.
  for (const auto& c : cases) run(c, cast_value_cancellable(c.in, c.target, nullptr));
}

TEST(Cast, CancellablePairsPollAndNameWhatFails) {
  std::atomic<bool> flag{false};
  const Case cases[] = {
      to(Value::text("  {\"a\": 1}  "), ValueKind::Json, Value::json("  {\"a\": 1}  ")),
      refused(Value::text("{"), ValueKind::Json, "invalid JSON: EOF while parsing an object at line 1 column 1"),
      to(Value::json("[1, 2]"), ValueKind::Text, Value::text("[1, 2]")),
      to(Value::text(" {\"b\": 1, \"a\": [true]} "), ValueKind::Text, Value::text(" {\"b\": 1, \"a\": [true]} ")),
      refused(Value::json("{"), ValueKind::Jsonb, "invalid JSON: EOF while parsing an object at line 1 column 1"),
      refused(Value::jsonb(hex("FF")), ValueKind::Text, "cannot cast JSONB to TEXT"),
      refused(Value::jsonb(hex("FF")), ValueKind::Json, "cannot cast JSONB to JSON"),
      refused(Value::tsvector({}), ValueKind::Text, "empty tsvector"),
      to(Value::array(std::vector<Value>{Value::text("x")}), ValueKind::Text, Value::text("{\"x\"}")),
      to(Value::integer(3), ValueKind::Real, Value::real(3.0)),
  };
  for (const auto& c : cases) run(c, cast_value_cancellable(c.in, c.target, &flag));

  // JSONB made from text renders without the surrounding spaces, both ways.
  auto jsonb = cast_value_cancellable(Value::text(" {\"b\": 1, \"a\": [true]} "), ValueKind::Jsonb, &flag);
  ASSERT_TRUE(jsonb.has_value());
  EXPECT_EQ(*value_to_text(*jsonb), "{\"a\":[true],\"b\":1}");
  EXPECT_TRUE(identical(*cast_value_cancellable(*jsonb, ValueKind::Json, &flag), Value::json("{\"a\":[true],\"b\":1}")));
  EXPECT_TRUE(identical(*cast_value(*jsonb, ValueKind::Json), Value::json("{\"a\":[true],\"b\":1}")));

  flag = true;
  for (const Value& v : {Value::text("[1]"), Value::integer(1), Value::null()}) {
    auto got = cast_value_cancellable(v, ValueKind::Json, &flag);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is_interrupted());
  }
}

}  // namespace
}  // namespace roz::sql
