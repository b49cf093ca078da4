#include "sql/datetime/strftime.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/datetime/civil.h"
#include "sql/datetime/date_time_text.h"

namespace roz::sql {
namespace {

constexpr std::string_view kAll = "%Y|%C|%y|%G|%g|%m|%b|%B|%d|%e|%j|%a|%A|%u|%w|%U|%W|%V|%H|%I|%k|%l|%p|%M|%S|%F|%T|%D|%R";

std::string strftime_text(std::string_view format, const Value& value) {
  auto r = strftime_value(format, value);
  return r ? *r : r.error().message();
}

Value ts(std::string_view text) { return Value::timestamp(*parse_timestamp_text(text)); }

TEST(Strftime, ConversionsAgreeWithTheCLibraryOnes) {
  // The expected texts are what C's strftime writes for the same instants.
  const struct {
    std::string_view when, want;
  } cases[] = {
      {"2024-01-02 03:04:05.678",
       "2024|20|24|2024|24|01|Jan|January|02| 2|002|Tue|Tuesday|2|2|00|01|01|03|03| 3| 3|AM|04|05|2024-01-02|03:04:05|"
       "01/02/24|03:04"},
      {"2021-01-03 23:00:00",
       "2021|20|21|2020|20|01|Jan|January|03| 3|003|Sun|Sunday|7|0|01|00|53|23|11|23|11|PM|00|00|2021-01-03|23:00:00|"
       "01/03/21|23:00"},
      {"2024-12-30 12:00:00",
       "2024|20|24|2025|25|12|Dec|December|30|30|365|Mon|Monday|1|1|52|53|01|12|12|12|12|PM|00|00|2024-12-30|12:00:00|"
       "12/30/24|12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(strftime_text(kAll, ts(c.when)), c.want) << c.when;
}

TEST(Strftime, OwnConversionsValuesAndBadFormats) {
  const struct {
    std::string_view format;
    Value value;
    std::string_view want;
  } cases[] = {
      {"%H:%M:%f", ts("2024-01-02 03:04:05.678"), "03:04:678000"},
      {"%s", ts("1970-01-01"), "0"},
      {"%s", ts("1969-12-31 23:59:58.5"), "-1"},
      {"%J", ts("1970-01-01"), "2440587.5"},
      {"%J", ts("2000-01-01 12:00:00"), "2451545"},
      {"%J|%f|%s", ts("2000-01-01 12:00:00.25"), "2451545.0000028936|250000|946728000"},
      {"%%", ts("2024-01-01"), "%"},
      {"%%J %%f", ts("2024-01-01"), "%J %f"},
      {"100%% at %T%.3f %Z%z %:z", ts("2024-01-01 10:00:00.5"), "100% at 10:00:00.500 UTC+0000 +00:00"},
      {"%Y-%m-%d", Value::time(*parse_time_text("10:30")), "1970-01-01"},
      {"%F %T", Value::date(*parse_date_text("0001-01-01 BC")), "0000-01-01 00:00:00"},
      {"%Y", ts("0044-03-15 BC"), "-0043"},
      {"%n%t", ts("2024-01-01"), "\n\t"},
      {"%Q", ts("2024-01-01"), "invalid value: strftime: invalid format '%Q': unknown conversion '%Q'"},
      {"%Y%", ts("2024-01-01"),
       "invalid value: strftime: invalid format '%Y%': incomplete conversion at the end of the format"},
      {"%.0f", ts("2024-01-01"), "invalid value: strftime: invalid format '%.0f': '%.' must be followed by a digit 1-9 and 'f'"},
      {"%:y", ts("2024-01-01"), "invalid value: strftime: invalid format '%:y': '%:' must be followed by 'z'"},
      {"%Y", ts("infinity"),
       "invalid value: ts: instant 9223372036854775807 is outside the supported range "
       "-377705116800000000..253402300799999999"},
      {"%Y", Value::date(kDateNegativeInfinity),
       "invalid value: ts: instant -9223372036854775808 is outside the supported range "
       "-377705116800000000..253402300799999999"},
      {"%Y", Value::integer(0), "type mismatch: expected temporal type, got INTEGER"},
  };
  for (const auto& c : cases) EXPECT_EQ(strftime_text(c.format, c.value), c.want) << c.format;
}

TEST(Strftime, TimestampInAZone) {
  const struct {
    std::string_view when, zone, want;
  } cases[] = {
      {"2024-01-01 12:00:00", "Europe/Paris", "2024-01-01 13:00:00+01:00"},
      {"2024-07-01 12:00:00", "Europe/Paris", "2024-07-01 14:00:00+02:00"},
      {"2024-07-01 12:00:00.25", "+05:30", "2024-07-01 17:30:00.250000+05:30"},
      {"2024-07-01 12:00:00", "America/New_York", "2024-07-01 08:00:00-04:00"},
      {"2024-07-01 12:00:00", "-03:00:30", "2024-07-01 08:59:30-03:00:30"},
      {"2024-07-01 12:00:00", "z", "2024-07-01 12:00:00+00:00"},
      {"infinity", "Nowhere/Known", "infinity"},
      {"-infinity", "Nowhere/Known", "-infinity"},
      {"2024-07-01 12:00:00", "Nowhere/Known",
       "invalid timezone: Nowhere/Known: not a recognized IANA name or ISO-8601 offset"},
  };
  for (const auto& c : cases) {
    auto r = format_timestamp_in_zone(*parse_timestamp_text(c.when), c.zone);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.when << " " << c.zone;
  }
  // Every instant shows, the last ones east of UTC in the year after 9999.
  EXPECT_EQ(*format_timestamp_in_zone(kMaxTimestampMicros, "+09:00"), "10000-01-01 08:59:59.999999+09:00");
  EXPECT_EQ(*format_timestamp_in_zone(kMinTimestampMicros, "UTC"), "-9999-01-01 00:00:00+00:00");
  auto far = format_timestamp_in_zone(kMaxTimestampMicros + 1, "UTC");
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message(),
            "invalid TIMESTAMP literal: 253402300800000000: instant 253402300800000000 is outside the supported range "
            "-377705116800000000..253402300799999999");
}

}  // namespace
}  // namespace roz::sql
