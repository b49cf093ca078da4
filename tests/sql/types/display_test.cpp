#include "sql/types/display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sql/json/jsonb.h"
#include "sql/json/json_reader.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using test::hex;

Value jsonb_of(std::string_view text) {
  json::JsonbBytes bytes;
  EXPECT_TRUE(json::encode_jsonb_uncancellable(*json::parse_json_text(text), bytes));
  return Value::jsonb(bytes);
}

TEST(Display, EveryKindHasOneText) {
  const float components[] = {1.0f, 0.5f, -0.0f, 3.4e38f, NAN, -INFINITY, 1e-7f, 123.25f, 0.1f};
  const Value nested[] = {Value::integer(2)};
  const Value mixed[] = {Value::text("a b"), Value::null(), Value::text("say \"hi\" \\o/"),
                         Value::integer(1), Value::array(std::span<const Value>(nested)), Value::json("{\"k\":1}"),
                         Value::boolean(true)};
  const struct {
    Value value;
    std::string_view shown;
  } cases[] = {
      {Value::null(), "NULL"},
      {Value::integer(-42), "-42"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::real(2.0), "2.0"},
      {Value::real(2.5), "2.5"},
      {Value::real(-0.0), "-0.0"},
      {Value::real(0.0), "0.0"},
      {Value::real(1e23), "99999999999999991611392.0"},
      {Value::real(0.1 + 0.2), "0.30000000000000004"},
      {Value::real(1e-7), "0.0000001"},
      {Value::real(-123.456), "-123.456"},
      {Value::real(INFINITY), "inf"},
      {Value::real(-INFINITY), "-inf"},
      {Value::real(NAN), "NaN"},
      {Value::text("plain 'text'"), "plain 'text'"},
      {Value::json(" [1, 2] "), " [1, 2] "},
      {Value::blob(hex("01 AB")), "X'01AB'"},
      {Value::blob({}), "X''"},
      {Value::boolean(true), "TRUE"},
      {Value::boolean(false), "FALSE"},
      {Value::time(0), "00:00:00"},
      {Value::time(1), "00:00:00.000001"},
      {Value::time(45'000'500'000), "12:30:00.500000"},
      {Value::time(kMaxTimeMicros), "24:00:00"},
      {Value::date(0), "1970-01-01"},
      {Value::date(-719'528), "0001-01-01 BC"},
      {Value::date(-719'529), "0002-12-31 BC"},
      {Value::date(-719'162), "0001-01-01"},
      {Value::date(2'932'897), "10000-01-01"},
      {Value::date(kDatePositiveInfinity), "infinity"},
      {Value::date(kDateNegativeInfinity), "-infinity"},
      {Value::timestamp(0), "1970-01-01 00:00:00"},
      {Value::timestamp(-1), "1969-12-31 23:59:59.999999"},
      {Value::timestamp(1'704'103'200'500'000), "2024-01-01 10:00:00.500000"},
      {Value::timestamp(-719'528 * kMicrosPerDay), "0001-01-01 00:00:00 BC"},
      {Value::timestamp(-719'528 * kMicrosPerDay - 1), "0002-12-31 23:59:59.999999 BC"},
      {Value::timestamp(kTimestampPositiveInfinity), "infinity"},
      {Value::timestamp(kTimestampNegativeInfinity), "-infinity"},
      {Value::interval(0, 0, 0), "00:00:00"},
      {Value::interval(14, 3, 1'500'000), "1 year 2 mons 3 days 00:00:01.500000"},
      {Value::interval(-14, 0, 0), "-1 year -2 mons"},
      {Value::interval(0, 1, 0), "1 day"},
      {Value::interval(0, -1, 0), "-1 day"},
      {Value::interval(0, 0, -5'400'000'000), "-01:30:00"},
      {Value::interval(0, 0, 360'000'000'000), "100:00:00"},
      {Value::interval(1, 0, 0), "1 mon"},
      {Value::interval(25, 0, 0), "2 years 1 mon"},
      {Value::interval(12, -2, 7'200'000'001), "1 year -2 days 02:00:00.000001"},
      {Value::interval(0, 0, std::numeric_limits<std::int64_t>::min()), "-2562047788:00:54.775808"},
      {jsonb_of(R"({"b": [1, 2.5, null], "a": "x"})"), R"({"a":"x","b":[1,2.5,null]})"},
      {Value::jsonb(hex("FF")), "<invalid jsonb>"},
      {Value::array(std::span<const Value>(mixed)), R"({"a b",NULL,"say \"hi\" \\o/",1,{2},{"k":1},TRUE})"},
      {Value::array(std::vector<Value>{}), "{}"},
      {Value::vector(components), "[1,0.5,-0,340000000000000000000000000000000000000,NaN,-inf,0.0000001,123.25,0.1]"},
      {Value::tsvector(hex("01 02000000 0300 636174 0200 01C0 0300 0300 646F67 0100 0200")), "'cat':1A,3 'dog':2"},
      {Value::tsvector(hex("01 00000000")), ""},
      {Value::tsvector(hex("01 01000000 0300 636174 0000")), "'cat'"},
      {Value::tsvector(hex("01 01000000 0200 FF61 0000")), "'\xEF\xBF\xBD" "a'"},
      {Value::tsvector(hex("01 01000000 0900")), "<invalid tsvector>"},
      {Value::tsvector({}), "<invalid tsvector>"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.value), c.shown) << test::describe(c.value);

  // Whole reals are exact, however long; the smallest subnormal needs 324
  // fraction digits to read back.
  EXPECT_EQ(format_real(1e300),
            std::string(
            "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
            "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
            "5323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054016"
            "0") +
                ".0");
  EXPECT_EQ(format_real(-std::numeric_limits<double>::max()).size(), 312u);
  EXPECT_EQ(format_real(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

TEST(Display, TextConversionDiffersForNullBlobsAndDamage) {
  EXPECT_EQ(*value_to_text(Value::null()), "");
  EXPECT_EQ(*value_to_text(Value::blob(hex("01 AB"))), "01AB");
  EXPECT_EQ(*value_to_text(Value::real(2.0)), "2.0");
  EXPECT_EQ(*value_to_text(Value::boolean(false)), "FALSE");
  const struct {
    Value value;
    std::string_view message;
  } failures[] = {
      {Value::jsonb(hex("FF")), "invalid value: invalid JSONB type tag"},
      {Value::jsonb(hex("00 00")), "invalid value: trailing bytes in JSONB"},
      {Value::tsvector({}), "invalid value: empty tsvector"},
      {Value::tsvector(hex("01 0200")), "invalid value: truncated tsvector header"},
      {Value::tsvector(hex("01 01000000 0300 6361")), "invalid value: truncated tsvector entry"},
      {Value::tsvector(hex("01 01000000 0300 636174 0200 0100")), "invalid value: truncated tsvector entry"},
  };
  for (const auto& f : failures) {
    auto text = value_to_text(f.value);
    ASSERT_FALSE(text.has_value()) << test::describe(f.value);
    EXPECT_EQ(text.error().message(), f.message);
  }
  // Damage inside an array ends the conversion but not the display.
  const Value inner[] = {Value::integer(1), Value::jsonb(hex("FF"))};
  const Value array = Value::array(std::span<const Value>(inner));
  EXPECT_EQ(value_to_text(array).error().message(), "invalid value: invalid JSONB type tag");
  EXPECT_EQ(format_value(array), "{1,<invalid jsonb>}");
}

TEST(Display, CancellableConversionsStopOnATrippedFlag) {
  std::atomic<bool> flag{false};
  const Value doc = jsonb_of(R"({"a":[1,2,3]})");
  const Value elements[] = {Value::text("x"), doc};
  const Value array = Value::array(std::span<const Value>(elements));
  const Value tsv = Value::tsvector(hex("01 01000000 0300 636174 0000"));
  EXPECT_EQ(*value_to_text_cancellable(doc, &flag), R"({"a":[1,2,3]})");
  EXPECT_EQ(*value_to_text_cancellable(array, &flag), R"({"x",{"a":[1,2,3]}})");
  EXPECT_EQ(*value_to_text_cancellable(tsv, &flag), "'cat'");
  flag = true;
  for (const Value& v : {doc, array, tsv}) {
    auto text = value_to_text_cancellable(v, &flag);
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().is_interrupted());
  }
  // Kinds that render quickly do not look at the flag.
  EXPECT_EQ(*value_to_text_cancellable(Value::integer(7), &flag), "7");
}

}  // namespace
}  // namespace roz::sql
