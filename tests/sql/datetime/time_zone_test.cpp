#include "sql/datetime/time_zone.h"

#include <gtest/gtest.h>

#include <string>

namespace roz::sql {
namespace {

constexpr std::int64_t kJan2024 = 1'704'110'400;  // 2024-01-01 12:00:00 UTC
constexpr std::int64_t kJul2024 = 1'719'835'200;  // 2024-07-01 12:00:00 UTC

TEST(TimeZone, ResolvesNamesLettersAndOffsets) {
  const struct {
    std::string_view text;
    std::string name;
    std::int32_t january_offset;
    std::int32_t july_offset;
  } cases[] = {
      {" Europe/Paris ", "Europe/Paris", 3600, 7200},
      {"America/New_York", "America/New_York", -18000, -14400},
      {"Etc/GMT-5", "Etc/GMT-5", 18000, 18000},
      {"Australia/Lord_Howe", "Australia/Lord_Howe", 39600, 37800},
      {"UTC", "UTC", 0, 0},
      {"Z", "UTC", 0, 0},
      {"z", "UTC", 0, 0},
      {"utc", "UTC", 0, 0},
      {"uTc", "UTC", 0, 0},
      {"+05:30", "+05:30", 19800, 19800},
      {"+0530", "+05:30", 19800, 19800},
      {"+5:30", "+05:30", 19800, 19800},
      {"+05", "+05:00", 18000, 18000},
      {"-03:00:30", "-03:00:30", -10830, -10830},
      {"+15:59:59", "+15:59:59", 57599, 57599},
      {"-00:00", "UTC", 0, 0},
  };
  for (const auto& c : cases) {
    auto zone = resolve_time_zone(c.text);
    ASSERT_TRUE(zone.has_value()) << "'" << c.text << "': " << zone.error().message();
    EXPECT_EQ(zone->name(), c.name) << c.text;
    EXPECT_EQ(zone->offset_at(kJan2024), c.january_offset) << c.text;
    EXPECT_EQ(zone->offset_at(kJul2024), c.july_offset) << c.text;
  }
}

TEST(TimeZone, RefusalsCarryTheTextAsWritten) {
  const std::string not_recognized = ": not a recognized IANA name or ISO-8601 offset";
  const std::string posix = ": ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone";
  const std::string range = "invalid timezone: UTC offset {} is outside PostgreSQL's -15:59:59..+15:59:59 range";
  const auto out_of_range = [&](std::string text, std::string offset) {
    std::string r = range;
    r.replace(r.find("{}"), 2, offset);
    return "invalid timezone: " + text + ": " + r;
  };
  const struct {
    std::string_view text;
    std::string message;
  } cases[] = {
      {"+16:00", out_of_range("+16:00", "+16:00")},
      {" -23:59", out_of_range(" -23:59", "-23:59")},
      {"UTC+5", "invalid timezone: UTC+5" + posix},
      {"gmt-3", "invalid timezone: gmt-3" + posix},
      {"UTC+05:00", "invalid timezone: UTC+05:00" + posix},
      {"UTC+", "invalid timezone: UTC+" + posix},
      {"PST", "invalid timezone: PST" + not_recognized},
      {"Mars/Base", "invalid timezone: Mars/Base" + not_recognized},
      {"europe/paris", "invalid timezone: europe/paris" + not_recognized},
      {"", "invalid timezone: " + not_recognized},
      {"+5", "invalid timezone: +5" + not_recognized},
      {"+053", "invalid timezone: +053" + not_recognized},
      {"+05:30:", "invalid timezone: +05:30:" + not_recognized},
      {"+05:30:00:00", "invalid timezone: +05:30:00:00" + not_recognized},
      {"+24:00", "invalid timezone: +24:00" + not_recognized},
      {"+05:60", "invalid timezone: +05:60" + not_recognized},
      // Names that would reach outside the zone database.
      {"localtime", "invalid timezone: localtime" + not_recognized},
      {"/usr/share/zoneinfo/UTC", "invalid timezone: /usr/share/zoneinfo/UTC" + not_recognized},
      {"file:/usr/share/zoneinfo/UTC", "invalid timezone: file:/usr/share/zoneinfo/UTC" + not_recognized},
      {"Europe/../Europe/Paris", "invalid timezone: Europe/../Europe/Paris" + not_recognized},
      {"zone.tab", "invalid timezone: zone.tab" + not_recognized},
  };
  for (const auto& c : cases) {
    auto zone = resolve_time_zone(c.text);
    ASSERT_FALSE(zone.has_value()) << "'" << c.text << "' resolved to " << zone->name();
    EXPECT_EQ(zone.error().kind(), SqlErrorKind::InvalidTimezone);
    EXPECT_EQ(zone.error().message(), c.message);
  }
}

TEST(TimeZone, FixedOffsetRange) {
  EXPECT_EQ(utc_offset_zone(57599)->name(), "+15:59:59");
  EXPECT_EQ(utc_offset_zone(0)->name(), "UTC");
  EXPECT_EQ(utc_offset_zone(-57600).error().message(),
            "invalid timezone: UTC offset -16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range");
  EXPECT_EQ(utc_offset_zone(-57601).error().message(),
            "invalid timezone: UTC offset -16:00:01 is outside PostgreSQL's -15:59:59..+15:59:59 range");
  EXPECT_EQ(utc_offset_zone(57600).error().message(),
            "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range");
}

TEST(TimeZone, LocalTimesInGapsAndFolds) {
  auto paris = *resolve_time_zone("Europe/Paris");
  const auto local = [](std::int64_t day, int h, int m) { return day * 86'400 + h * 3'600 + m * 60; };
  constexpr std::int64_t kMar31 = 19'813;  // 2024-03-31
  constexpr std::int64_t kOct27 = 20'023;  // 2024-10-27
  // 02:30 does not exist on 31 March: read with +01:00, it is 01:30 UTC
  // (shown as 03:30 CEST).
  EXPECT_EQ(paris.local_to_unix_seconds(local(kMar31, 2, 30)), local(kMar31, 1, 30));
  // 02:30 happens twice on 27 October: the later, standard-time one, with
  // +01:00.
  EXPECT_EQ(paris.local_to_unix_seconds(local(kOct27, 2, 30)), local(kOct27, 1, 30));
  EXPECT_EQ(paris.local_to_unix_seconds(local(kOct27, 12, 0)), local(kOct27, 11, 0));
  EXPECT_EQ(TimeZone::fixed(-3600).local_to_unix_seconds(local(kOct27, 12, 0)), local(kOct27, 13, 0));

  const auto summer = paris.details_at(kJul2024);
  EXPECT_EQ(summer.abbreviation, "CEST");
  EXPECT_TRUE(summer.is_dst);
  const auto winter = paris.details_at(kJan2024);
  EXPECT_EQ(winter.abbreviation, "CET");
  EXPECT_FALSE(winter.is_dst);
}

}  // namespace
}  // namespace roz::sql
