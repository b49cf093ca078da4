#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "path_test_util.h"
#include "sql-json-path/datetime/datetime_recognition.h"
#include "sql-json-path/datetime/datetime_template.h"
#include "sql-json-path/datetime/datetime_text.h"
#include "sql-json-path/datetime/zone_offsets.h"

namespace roz::jsonpath {
namespace {

std::string shown(const std::expected<PathDatetime, Error>& r) {
  if (!r) return "error " + std::to_string(r.error().number_of_kind()) + ": " + r.error().message();
  return std::string(datetime_kind_name(r->kind)) + " " + r->text;
}

TEST(PathDatetime, Recognition) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"2020-01-05", "date 2020-01-05"},
      {"2020-1-5", "date 2020-01-05"},
      {"2020-01-05 10:00:00", "timestamp 2020-01-05T10:00:00"},
      {"2020-01-05T10:00:00", "timestamp 2020-01-05T10:00:00"},
      {"10:00:00.500000", "time 10:00:00.5"},
      {"10:00:00.5", "time 10:00:00.5"},
      {"2020-01-05 10:00:00+05:30", "timestamptz 2020-01-05T10:00:00+05:30"},
      {"2020-01-05 10:00:00 +5", "timestamptz 2020-01-05T10:00:00+05:00"},
      {"2020-01-05 10:00:00-08", "timestamptz 2020-01-05T10:00:00-08:00"},
      {"10:00:00 05:30", "timetz 10:00:00+05:30"},
      {"10:00:00+0530", "error 20: datetime format is not recognized: \"10:00:00+0530\""},
      {"10:00:00+05:30:15", "error 20: datetime format is not recognized: \"10:00:00+05:30:15\""},
      {"2020-01-05T10:00:00Z", "timestamptz 2020-01-05T10:00:00+00:00"},
      {"2020-01-05T10:00:00z", "timestamptz 2020-01-05T10:00:00+00:00"},
      {"12:00:00EST", "timetz 12:00:00-05:00"},
      {"12:00:00 EST", "error 20: datetime format is not recognized: \"12:00:00 EST\""},
      {"12:00:00XYZ", "error 20: datetime format is not recognized: \"12:00:00XYZ\""},
      {"2020-01-05 10:00:00MSK", "timestamptz 2020-01-05T10:00:00+03:00"},
      {"2010-06-01 10:00:00MSK", "timestamptz 2010-06-01T10:00:00+03:00"},
      {"2010-06-01 10:00:00MSD", "timestamptz 2010-06-01T10:00:00+04:00"},
      {"2020-07-01 10:00:00ACDT", "timestamptz 2020-07-01T10:00:00+10:30"},
      {"10000-01-01", "date 10000-01-01"},
      {"+2020-01-05", "date 2020-01-05"},
      {"-0044-03-15", "date -0043-03-15"},
      {"-0001-03-15", "date 0000-03-15"},
      {"0000-01-01", "date 0000-01-01"},
      {"-4714-11-24 00:00:00", "timestamp -4713-11-24T00:00:00"},
      {"-4714-11-23 00:00:00", "error 20: datetime format is not recognized: \"-4714-11-23 00:00:00\""},
      {"294277-01-01 00:00:00", "error 20: datetime format is not recognized: \"294277-01-01 00:00:00\""},
      {"294276-12-31 23:59:59", "timestamp 294276-12-31T23:59:59"},
      {"10000-01-01 10:00:00+05:30", "timestamptz 10000-01-01T10:00:00+05:30"},
      {"10000-01-01 10:00:00+05:30:15", "error 20: datetime format is not recognized: \"10000-01-01 10:00:00+05:30:15\""},
      {"5874897-12-31", "date 5874897-12-31"},
      {"5874898-01-01", "error 20: datetime format is not recognized: \"5874898-01-01\""},
      {"2020-02-30", "error 20: datetime format is not recognized: \"2020-02-30\""},
      {"\xE3\x80\x80 2020-01-05 \xE3\x80\x80", "date 2020-01-05"},
      {" x \xE3\x80\x80", "error 20: datetime format is not recognized: \"x \xE3\x80\x80\""},
      {"", "error 20: datetime format is not recognized: \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(recognize_datetime(c.in)), c.out) << c.in;
}

TEST(PathDatetime, Templates) {
  struct Case {
    std::string input, templ, out;
  };
  const std::vector<Case> cases = {
      {"2020-01-05", "YYYY-MM-DD", "date 2020-01-05"},
      {"2020-1-05", "YYYY-MM-DD", "date 2020-01-05"},
      {"2020-01-5", "YYYY-MM-DD", "date 2020-01-05"},
      {"2020015", "YYYYMMDD", "date 2020-01-05"},
      {"2020-x-05", "YYYY-MM-DD", "error 24: invalid value \"x-\" for \"MM\""},
      {"10:11:12", "HH24:MI:SS", "time 10:11:12"},
      {"2020-01-05 10:00:00 -05:30", "YYYY-MM-DD HH24:MI:SS TZH:TZM", "timestamptz 2020-01-05T10:00:00-05:30"},
      {"10:00 +3", "HH24:MI TZH", "timetz 10:00:00+03:00"},
      {"10:00 -00:30", "HH24:MI TZH:TZM", "timetz 10:00:00-00:30"},
      {"10:00 -03:30", "HH24:MI TZ", "timetz 10:00:00-03:30"},
      {"2020-01-05 10", "YYYY-MM-DD TZH", "error 21: datetime format is zoned but not timed"},
      {"10:00", "TZH:TZM", "error 29: invalid datetime template: template has no date or time fields"},
      {"x", "", "error 29: invalid datetime template: template has no date or time fields"},
      {"x", "\"abc", "error 29: invalid datetime template: unterminated literal"},
      {"x", "YYYY SP", "error 30: template directive SP is not supported by jsonpath"},
      {"x", "YYYY tm", "error 30: template directive tm is not supported by jsonpath"},
      {"2020-01-05T10:00", "YYYY-MM-DDTHH24:MI", "error 23: invalid datetime format separator: \"H\""},
      {"x", "YYYY FM", "error 23: invalid datetime format separator: \"?\""},
      {"2020-01-05T10:00", "YYYY-MM-DD\"T\"HH24:MI", "timestamp 2020-01-05T10:00:00"},
      {"07:30 PM", "HH12:MI AM", "time 07:30:00"},
      {"07:30 AM", "HH12:MI PM", "time 19:30:00"},
      {"12:30 xx", "HH12:MI AM", "time 00:30:00"},
      {"0044 BC", "YYYY BC", "date -0043-01-01"},
      {"0044", "YYYYBC", "date -0043-01-01"},
      {"10:11", "MI:SS", "time 00:10:11"},
      {"11 xx", "MI PM", "time 12:11:00"},
      {"x", "MI PM", "error 24: invalid value \"x\" for \"MI\""},
      {"1", "MI PM", "error 27: input string is too short for datetime format"},
      {"11 x", "MI PM", "error 22: invalid datetime input: expected PM marker"},
      {"20-01-05", "YY-MM-DD", "date 2020-01-05"},
      {"5-01-05", "Y-MM-DD", "date 2025-01-05"},
      {"01-05", "MM-DD", "date 1970-01-05"},
      {"JANUARY 05, 2020", "Month DD, YYYY", "date 2020-01-05"},
      {"Foo", "Mon", "error 22: invalid datetime input: unknown month: Foo"},
      {"Fo", "Mon", "error 22: invalid datetime input: expected month name"},
      {"Smarch 1", "Month DD", "error 22: invalid datetime input: unknown month: Smarch 1"},
      {"XI 2020", "RM YYYY", "date 2020-11-01"},
      {"Q 2020", "RM YYYY", "error 22: invalid datetime input: invalid roman month"},
      {"Friday 05 Jan 2020", "Day DD Mon YYYY", "date 2020-01-05"},
      {"Fri 05", "DY DD", "date 1970-01-05"},
      {"Frx 05", "DY DD", "error 22: invalid datetime input: unknown weekday"},
      {"2459000", "J", "date 1970-01-01"},
      {"x", "J", "error 22: invalid datetime input: expected digits"},
      {"10:00:00.123", "HH24:MI:SS.FF3", "time 10:00:00.123"},
      {"10:00:00.12345", "HH24:MI:SS.US", "time 10:00:00.12345"},
      {"10:00:00.000123", "HH24:MI:SS.US", "time 10:00:00.000123"},
      {"36000", "SSSSS", "time 10:00:00"},
      {"25", "HH24", "error 22: invalid datetime input: time: field value out of range"},
      {"2020-02-30", "YYYY-MM-DD", "error 22: invalid datetime input: date: field value out of range"},
      {"2020-02-30 10", "YYYY-MM-DD HH24", "error 22: invalid datetime input: timestamp: field value out of range"},
      {"2020-01-05 ", "YYYY-MM-DD", "error 25: trailing characters remain in input string after datetime format"},
      {"  2020-01-05", "YYYY-MM-DD", "date 2020-01-05"},
      {"2020/01/05", "YYYY-MM-DD", "error 26: unmatched format character \"-\""},
      {"2020-01", "YYYY-MM-DD", "error 27: input string is too short for datetime format"},
      {"2020x01", "YYYY\"-\"MM", "error 26: unmatched format character \"-\""},
      {"2020-01", "FMYYYY-FMMM", "date 2020-01-01"},
      {"05", "DDTH", "date 1970-01-05"},
      {"\xC3\xA9" "5", "MM", "error 24: invalid value \"\xC3\xA9\" for \"MM\""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(parse_datetime_template(c.input, c.templ)), c.out) << c.templ;
}

TEST(PathDatetime, ReadersAndRounding) {
  EXPECT_EQ(parse_time_text("24:00:00"), 86400LL * 1'000'000'000);
  EXPECT_EQ(parse_time_text("24:00:00.000"), 86400LL * 1'000'000'000);
  EXPECT_FALSE(parse_time_text("24:00:00."));
  EXPECT_FALSE(parse_time_text("24:00:01"));
  EXPECT_EQ(parse_utc_offset("+25:59:59"), 93599);
  EXPECT_FALSE(parse_utc_offset("+26:00:00"));
  EXPECT_FALSE(parse_utc_offset("+05:60"));
  EXPECT_FALSE(parse_utc_offset("+5:00"));
  EXPECT_EQ(format_utc_offset(-(5 * 3600 + 30 * 60 + 15)), "-05:30:15");
  struct Case {
    std::string text;
    DatetimeKind kind;
    int precision;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"23:59:59.9999", DatetimeKind::Time, 3, "24:00:00"},
      {"10:00:00.123456", DatetimeKind::Time, 2, "10:00:00.12"},
      {"10:00:00.125+01:00", DatetimeKind::TimeTz, 2, "10:00:00.13+01:00"},
      {"2000-01-01T00:00:00.5", DatetimeKind::Timestamp, 0, "2000-01-01T00:00:01"},
      {"1999-12-31T23:59:59.5", DatetimeKind::Timestamp, 0, "1999-12-31T23:59:59"},
      {"2020-01-05T23:59:59.9+05:30", DatetimeKind::TimestampTz, 0, "2020-01-06T00:00:00+05:30"},
      {"2020-01-05", DatetimeKind::Date, 0, "2020-01-05"},
      {"294276-12-31T23:59:59.9", DatetimeKind::Timestamp, 0,
       "error 22: invalid datetime input: 294276-12-31T23:59:59.9"},
  };
  for (const Case& c : cases) {
    auto r = round_datetime(PathDatetime{c.text, c.kind}, c.precision);
    EXPECT_EQ(r ? r->text : "error 22: " + r.error().message(), c.out) << c.text;
  }
}

TEST(PathDatetime, GapsAndFoldsAndFarYears) {
  const sql::TimeZone ny = *sql::resolve_time_zone("America/New_York");
  // 2021-03-14 02:30 does not exist (offset before the change); 2021-11-07
  // 01:30 happens twice (offset after the change).
  EXPECT_EQ(zone_offset_at(ny, {2021, 3, 14}, (2 * 3600 + 1800) * kMicrosPerSecond), -5 * 3600);
  EXPECT_EQ(zone_offset_at(ny, {2021, 11, 7}, (3600 + 1800) * kMicrosPerSecond), -5 * 3600);
  EXPECT_EQ(zone_offset_at(ny, {2021, 7, 1}, 0), -4 * 3600);
  // Years from 9001 take the offsets of 9200 + (year mod 400).
  EXPECT_EQ(zone_offset_at(ny, {100000, 7, 1}, 0), zone_offset_at(ny, {9200, 7, 1}, 0));
  EXPECT_EQ(*local_to_utc_micros("294276-07-01T00:00:00", ny) -
                (days_since_2000({294276, 7, 1}) * kMicrosPerDay),
            4 * 3600 * kMicrosPerSecond);
}

// Casts, conversions and comparisons through the path methods, with and
// without time-zone usage.
TEST(PathDatetime, MethodsAndComparisons) {
  using testing::run;
  struct Case {
    std::string path, doc, out;
    bool use_tz = false;
    std::string zone = "";
  };
  const std::vector<Case> cases = {
      {"$.datetime()", R"(["2020-01-05", "10:00"])", "error 20: datetime format is not recognized: \"10:00\""},
      {"$.datetime().type()", R"(["2024-01-31", "10:00:00", "10:00:00+01", "2024-01-31 10:00", "2024-01-31 10:00:00Z"])",
       "error 20: datetime format is not recognized: \"2024-01-31 10:00\""},
      {"$.datetime().type()", R"(["2024-01-31", "10:00:00", "10:00:00+01", "2024-01-31 10:00:00", "2024-01-31 10:00:00Z"])",
       R"(["date", "time without time zone", "time with time zone", "timestamp without time zone", "timestamp with time zone"])"},
      {"$.datetime(\"DD.MM.YYYY\").string()", R"("05.01.2020")", R"(["2020-01-05"])"},
      {"$.datetime()", "1", "error 19: jsonpath item method .datetime() can only be applied to a string"},
      {"$.datetime().datetime()", R"("2020-01-05")",
       "error 19: jsonpath item method .datetime() can only be applied to a string"},
      {"$.datetime().date()", R"("2020-01-05")", "error 35: jsonpath item method .date() can only be applied to a string"},
      {"$.datetime().size()", R"("2020-01-05")", "[1]"},
      {"$.timestamp()", R"("2024-01-31")", R"(["2024-01-31T00:00:00"])"},
      {"$.timestamp_tz()", R"("2024-01-31")",
       "error 28: cannot convert value from date to timestamptz without time zone usage"},
      {"$.timestamp_tz()", R"("2024-01-31")", R"(["2024-01-31T00:00:00+02:00"])", true, "Europe/Helsinki"},
      {"$.timestamp_tz()", R"("2024-07-31 10:00:00")", R"(["2024-07-31T10:00:00+03:00"])", true, "Europe/Helsinki"},
      {"$.time_tz()", R"("10:00:00")", R"(["10:00:00+03:00"])", true, "Europe/Helsinki"},
      {"$.date()", R"(["2024-01-31 10:00:00", "2024-01-31T10:00:00"])", R"(["2024-01-31", "2024-01-31"])"},
      {"$.time()", R"("2024-01-31 10:00:00")", R"(["10:00:00"])"},
      {"$.time()", R"("2024-01-31")", "error 36: time format is not recognized: \"2024-01-31\""},
      {"$.date()", R"("10:00:00")", "error 36: date format is not recognized: \"10:00:00\""},
      {"$.time()", R"("10:00:00+03:00")", "error 28: cannot convert value from timetz to time without time zone usage"},
      {"$.time()", R"("10:00:00+03:00")", R"(["10:00:00"])", true},
      {"$.time_tz()", R"("2024-01-31 10:00:00+03:00")", R"(["09:00:00+02:00"])", false, "Europe/Helsinki"},
      {"$.date()", R"("2024-01-31 23:00:00-03:00")", R"(["2024-02-01"])", true, "Europe/Helsinki"},
      {"$.timestamp()", R"("2024-01-31 23:00:00-03:00")",
       "error 28: cannot convert value from timestamptz to timestamp without time zone usage"},
      {"$.time(0)", R"("10:00:00.555")", R"(["10:00:01"])"},
      {"$.time(9)", R"("10:00:00.555555")", R"(["10:00:00.555555"])"},
      {"$.time(3000000000)", R"("xx")", "error 42: time precision of jsonpath item method .time() is out of range for type integer"},
      {"$.timestamp(0)", R"("2000-01-01 00:00:00.5")", R"(["2000-01-01T00:00:01"])"},
      {"$.date()", R"(["2024-01-31", "2024-02-01"])", R"(["2024-01-31", "2024-02-01"])"},
      {"strict $.date()", R"(["2024-01-31"])", "error 35: jsonpath item method .date() can only be applied to a string"},
      {"$.a.datetime() < $.b.datetime()", R"({"a": "2020-01-01", "b": "2020-01-01 10:00:00"})", "[true]"},
      {"$.a.datetime() == $.b.datetime()", R"({"a": "2020-01-01", "b": "2020-01-01 00:00:00"})", "[true]"},
      {"$.a.datetime() < $.b.datetime()", R"({"a": "2020-01-01", "b": "2020-01-02 00:00:00+00"})",
       "error 28: cannot convert value from date to timestamptz without time zone usage"},
      {"$.a.datetime() < $.b.datetime()", R"({"a": "2020-01-02", "b": "2020-01-02 00:00:00+00"})", "[true]", true,
       "Asia/Tokyo"},
      {"$.a.datetime() < $.b.datetime()", R"({"a": "2020-01-02", "b": "2020-01-02 00:00:00+00"})", "[false]", true},
      {"$.a.datetime() == $.b.datetime()", R"({"a": "10:00:00", "b": "2020-01-02"})", "[null]"},
      {"$.a.datetime() == $.b.datetime()", R"({"a": "10:00:00", "b": "2020-01-02"})", "[null]", true},
      {"$.a.datetime() == $.b.datetime()", R"({"a": "10:00:00", "b": "10:00:00+00"})",
       "error 28: cannot convert value from time to timetz without time zone usage"},
      {"$.a.datetime() < $.b.datetime()", R"({"a": "10:00:00", "b": "08:00:00+00"})", "[true]", true, "+02:00"},
      {"$.a.datetime() < $.b.datetime()", R"({"a": "10:00:00", "b": "08:30:00+00"})", "[true]", true, "+02:00"},
      {"$.a.datetime() > $.b.datetime()", R"({"a": "10:00:00", "b": "07:30:00+00"})", "[true]", true, "+02:00"},
      {"$.a.datetime() == $.b.datetime()", R"({"a": "10:00:00+01", "b": "09:00:00+00"})", "[false]"},
      {"$.a.datetime() == $.b.datetime()", R"({"a": "10:00:00+01", "b": "10:00:00+01:00"})", "[true]"},
      {"$.a.datetime() < $.b.datetime()", R"({"a": "10:00:00+01", "b": "10:00:00+00"})", "[true]"},
      {"$.a.datetime() < $.b.datetime()", R"({"a": "09:00:00", "b": "10:00:00"})", "[true]"},
      {"$.a.datetime() > $.b.datetime()", R"({"a": "2020-01-05 10:00:00+01", "b": "2020-01-05 09:30:00+00"})",
       "[false]"},
      {"$.a.datetime() == $.b", R"({"a": "2020-01-05", "b": "2020-01-05"})", "[null]"},
      {"$.datetime().string()", R"("2020-01-05 10:00:00+05:30")", R"(["2020-01-05T10:00:00+05:30"])"},
      {"$.datetime()", R"("2020-01-05 10:00:00+05:30")", R"(["2020-01-05T10:00:00+05:30"])"},
      {"$[*] ? (@.datetime() > \"2020-01-01\".datetime())", R"(["2019-05-01", "2021-01-01"])", R"(["2021-01-01"])"},
  };
  for (const Case& c : cases) {
    testing::RunOptions o;
    o.use_tz = c.use_tz;
    o.zone = c.zone;
    EXPECT_EQ(run(c.path, c.doc, o), c.out) << c.path << " on " << c.doc;
  }
}

}  // namespace
}  // namespace roz::jsonpath
