#include "sql/datetime/interval_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace roz::sql {
namespace {

constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kSecond = 1'000'000;

struct Case {
  std::string_view text;
  Interval want;
};

TEST(IntervalText, VerboseAndIsoSpellings) {
  const Case cases[] = {
      {"1 year 2 mons 3 days 04:05:06.5", {14, 3, 4 * kHour + 5 * kMinute + 6 * kSecond + 500'000}},
      {"P1Y2M3DT4H5M6.5S", {14, 3, 4 * kHour + 5 * kMinute + 6 * kSecond + 500'000}},
      {"1 day 02:00", {0, 1, 2 * kHour}},
      {"-1 day +02:00", {0, -1, 2 * kHour}},
      {"1 day ago", {0, -1, 0}},
      {"@ 1 day", {0, 1, 0}},
      {"@", {0, 0, 0}},
      {"2 HOURS AGO", {0, 0, -2 * kHour}},
      {"1 day, 2 hours", {0, 1, 2 * kHour}},
      {"1 hour 1 hour", {0, 0, 2 * kHour}},
      {"3 w 2 d 5 m 7 s 9 ms 11 us", {0, 23, 5 * kMinute + 7 * kSecond + 9'011}},
      {"  1\u00a0year\u3000 1 mon ", {13, 0, 0}},
      {"1 month", {1, 0, 0}},
      {"30 days", {0, 30, 0}},
      // Fractions cascade downwards only.
      {"1.5 years", {18, 0, 0}},
      {"0.5 months", {0, 15, 0}},
      {"1.5 days", {0, 1, 12 * kHour}},
      {"1.5 weeks", {0, 10, 12 * kHour}},
      {"-1.5 days", {0, -1, -12 * kHour}},
      {"0.125 years", {2, 0, 0}},  // 1.5 months, half to even
      {"0.375 years", {4, 0, 0}},  // 4.5 months, half to even
      {"0.5 us", {0, 0, 0}},       // halves toward zero
      {"0.6 us", {0, 0, 1}},
      {".5 hours", {0, 0, 30 * kMinute}},
      {"7. days", {0, 7, 0}},
      // Clock fields.
      {"25:00", {0, 0, 25 * kHour}},
      {"1:02:60", {0, 0, kHour + 3 * kMinute}},
      {"1:02:03.", {0, 0, kHour + 2 * kMinute + 3 * kSecond}},
      {"-0:00:00.0000005", {0, 0, 0}},
      {"00:00:00.0000015", {0, 0, 2}},
      {"-1:30", {0, 0, -(kHour + 30 * kMinute)}},
      // ISO durations.
      {"P", {0, 0, 0}},
      {"-P", {0, 0, 0}},
      {"PT", {0, 0, 0}},
      {"-P1D", {0, -1, 0}},
      {"PT1.5M", {0, 0, 90 * kSecond}},
      {"P1W", {0, 7, 0}},
      {"P1.5Y", {18, 0, 0}},
      {"PT1H1H", {0, 0, 2 * kHour}},
      {"P1DT2H", {0, 1, 2 * kHour}},
      {"P+1D", {0, 1, 0}},
      {"-P1Y-2M", {-10, 0, 0}},
      {"P178956970Y7M", {2147483647, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = parse_interval_text(c.text);
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error().message();
    EXPECT_EQ(*got, c.want) << "'" << c.text << "' gave " << got->months << " " << got->days << " " << got->micros;
  }
}

TEST(IntervalText, EachFailureNamesItsToken) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"", "empty interval"},
      {" \t ", "empty interval"},
      {"1, day", "invalid number: 1,"},
      {"1day", "invalid number: 1day"},
      {"x days", "invalid number: x"},
      {"p1d", "invalid number: p1d"},
      {"- day", "invalid number: -"},
      {"1.2.3 days", "invalid number: 1.2.3"},
      {"5", "missing unit after '5'"},
      {"1 day 5", "missing unit after '5'"},
      {"1 fortnight", "unknown unit: fortnight"},
      {"1 msec", "unknown unit: msec"},
      {"1 decades,,", "unknown unit: decades"},
      {"1:60", "field value out of range: 1:60"},
      {"1:02:61", "field value out of range: 1:02:61"},
      {"99999999999999999999:00", "field value out of range: 99999999999999999999:00"},
      {"2562047789:00", "field value out of range: 2562047789:00"},
      {"2562047788:00 2562047788:00", "field value out of range: 2562047788:00"},
      {"1:2:3:4", "invalid time field: 1:2:3:4"},
      {":30", "invalid time field: :30"},
      {"1:02:", "invalid time field: 1:02:"},
      {"1:x", "invalid time field: 1:x"},
      {"99999999999999999999 days", "field value out of range: 99999999999999999999"},
      {"3000000000 days", "field value out of range: 3000000000 days"},
      {"2147483647 days 1 day", "field value out of range: 2147483647 days 1 day"},
      {"178956971 years", "field value out of range: 178956971 years"},
      {"-2147483648 days ago", "field value out of range: -2147483648 days"},
      {"@ 3000000000 DAYS AGO", "field value out of range: 3000000000 days"},
      {"P1H", "unknown unit 'H' (in_time=false)"},
      {"PT1D", "unknown unit 'D' (in_time=true)"},
      {"P1d", "unknown unit 'd' (in_time=false)"},
      {"P1\u00e9", "unknown unit '\u00e9' (in_time=false)"},
      {"PD", "expected number before 'D'"},
      {"PT5", "trailing number without unit: 5"},
      {"P1.2.3D", "invalid number: 1.2.3"},
      {"P3000000000D", "field value out of range: 3000000000D"},
      {"P99999999999999999999D", "field value out of range: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto got = parse_interval_text(c.text);
    ASSERT_FALSE(got.has_value()) << "'" << c.text << "'";
    EXPECT_EQ(got.error().kind(), SqlErrorKind::InvalidIntervalLiteral);
    EXPECT_EQ(got.error().message(), "invalid INTERVAL literal: " + std::string(c.message)) << "'" << c.text << "'";
  }
}

TEST(IntervalNumber, WholeAndSignedFraction) {
  const struct {
    std::string_view token;
    std::int64_t whole;
    double fraction;
  } cases[] = {
      {"-1.5", -1, -0.5}, {".5", 0, 0.5}, {"7.", 7, 0.0}, {"+3.25", 3, 0.25}, {"-.25", 0, -0.25},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), 0.0},
  };
  for (const auto& c : cases) {
    auto n = parse_interval_number(c.token);
    ASSERT_TRUE(n.has_value()) << c.token;
    EXPECT_EQ(n->whole, c.whole) << c.token;
    EXPECT_EQ(n->fraction, c.fraction) << c.token;
  }
  EXPECT_EQ(parse_interval_number("9223372036854775808").error().message(),
            "invalid INTERVAL literal: field value out of range: 9223372036854775808");
  EXPECT_EQ(parse_interval_number(".").error().message(), "invalid INTERVAL literal: invalid number: .");
}

}  // namespace
}  // namespace roz::sql
