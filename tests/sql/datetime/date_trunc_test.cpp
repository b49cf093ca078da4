#include "sql/datetime/date_trunc.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/datetime/civil.h"
#include "sql/types/display.h"
#include "support/datetime_values.h"
#include "support/sql_values.h"

namespace roz::sql {
namespace {

using test::date;
using test::iv;
using test::tm;
using test::ts;

TEST(DateTrunc, UnitsByKind) {
  const struct {
    std::string_view unit;
    Value value;
    std::string_view want;  // display text or error message
  } cases[] = {
      {"  HOUR ", ts("2024-05-06 07:08:09.5"), "2024-05-06 07:00:00"},
      {"milliseconds", ts("2024-05-06 07:08:09.123456"), "2024-05-06 07:08:09.123000"},
      {"second", ts("1969-12-31 23:59:59.5"), "1969-12-31 23:59:59"},
      {"microseconds", ts("2024-05-06 07:08:09.123456"), "2024-05-06 07:08:09.123456"},
      {"day", ts("1969-12-31 23:59:59.5"), "1969-12-31 00:00:00"},
      {"week", date("2024-01-01"), "2024-01-01"},
      {"week", date("2024-01-07"), "2024-01-01"},
      {"week", ts("1970-01-01 12:00"), "1969-12-29 00:00:00"},
      {"month", date("2024-02-29"), "2024-02-01"},
      {"quarter", date("2024-08-15"), "2024-07-01"},
      {"year", ts("2024-08-15 10:00"), "2024-01-01 00:00:00"},
      {"decade", date("2024-08-15"), "2020-01-01"},
      {"decade", date("0005-03-01"), "0001-01-01 BC"},
      {"decade", date("0002-03-01 BC"), "0011-01-01 BC"},
      {"century", date("2000-06-01"), "1901-01-01"},
      {"century", date("2001-01-01"), "2001-01-01"},
      {"century", date("0001-06-01 BC"), "0100-01-01 BC"},
      {"millennium", date("2024-01-01"), "2001-01-01"},
      {"millennium", date("0001-06-01 BC"), "1000-01-01 BC"},
      {"hour", date("2024-01-01"), "2024-01-01"},
      {"day", ts("infinity"), "infinity"},
      {"nonsense", ts("-infinity"), "-infinity"},
      {"nonsense", date("infinity"), "infinity"},
      {"minute", tm("10:45:30"), "10:45:00"},
      {"hour", tm("24:00:00"), "24:00:00"},
      {"hour", iv("1 day 25:30:00"), "1 day 25:00:00"},
      {"year", iv("14 months 3 days"), "1 year"},
      {"hour", iv("-90 minutes"), "-01:00:00"},
      {"month", iv("1 month 3 days 04:00"), "1 mon"},
      {"quarter", iv("-7 months 2 days"), "-6 mons"},
      {"day", iv("2 days 03:00"), "2 days"},
      {"second", iv("-1.5 seconds"), "-00:00:01"},
      // Refusals.
      {"day", tm("10:00"), "invalid DATE_TRUNC unit: day is invalid for TIME"},
      {"fortnight", tm("10:00"), "invalid DATE_TRUNC unit: fortnight is invalid for TIME"},
      {"fortnight", date("2024-01-01"), "invalid DATE_TRUNC unit: fortnight"},
      {"fortnight", ts("2024-01-01"), "invalid DATE_TRUNC unit: fortnight"},
      {"week", iv("10 days"), "invalid DATE_TRUNC unit: week"},
      {"day", Value::integer(1), "type mismatch: expected temporal type, got INTEGER"},
      {"week", Value::date(-2147483647), "invalid value: date out of range"},
      // The earliest timestamps: their midnight and hour lie before the
      // smallest 64-bit value.
      {"year", Value::timestamp(-9223372036854775807), "invalid value: timestamp out of range"},
      {"day", Value::timestamp(-9223372036854775807), "invalid value: timestamp out of range"},
      {"hour", Value::timestamp(-9223372036854775807), "invalid value: timestamp out of range"},
      {"microseconds", Value::timestamp(-9223372036854775807), "invalid value: timestamp out of range"},
  };
  for (const auto& c : cases) {
    auto got = date_trunc_value(c.unit, c.value);
    EXPECT_EQ(got ? format_value(*got) : got.error().message(), c.want) << c.unit << " " << test::describe(c.value);
  }
}

TEST(DateTrunc, OnAZonesWallClock) {
  const struct {
    std::string_view unit;
    std::string_view value;
    std::string_view zone;
    std::string_view want;
  } cases[] = {
      // Paris midnight is 23:00 UTC before the change, 22:00 UTC after it.
      {"day", "2024-03-31 12:00:00", "Europe/Paris", "2024-03-30 23:00:00"},
      {"day", "2024-03-31 23:00:00", "Europe/Paris", "2024-03-31 22:00:00"},
      {"day", "2024-10-27 12:00:00", "Europe/Paris", "2024-10-26 22:00:00"},
      {"month", "2024-03-31 23:00:00", "Europe/Paris", "2024-03-31 22:00:00"},
      {"month", "2024-03-31 21:00:00", "Europe/Paris", "2024-02-29 23:00:00"},
      {"week", "2024-01-07 23:30:00", "Europe/Paris", "2024-01-07 23:00:00"},
      {"hour", "2024-01-01 10:45:00", "Asia/Kolkata", "2024-01-01 10:30:00"},
      {"minute", "2024-01-01 10:45:30", "+05:45", "2024-01-01 10:45:00"},
      {"day", "2024-01-01 10:45:00", " UTC", "2024-01-01 00:00:00"},
      {"day", "2024-01-01 02:45:00", "-03:00", "2023-12-31 03:00:00"},
      // America/Havana skips from 00:00 to 01:00 on 2024-03-10: that day
      // starts at the instant shown as 01:00.
      {"day", "2024-03-10 12:00:00", "America/Havana", "2024-03-10 05:00:00"},
      {"day", "infinity", "Europe/Paris", "infinity"},
      {"day", "2024-01-01", "Mars/Base", "invalid timezone: Mars/Base: not a recognized IANA name or ISO-8601 offset"},
      {"fortnight", "2024-01-01", "Mars/Base",
       "invalid timezone: Mars/Base: not a recognized IANA name or ISO-8601 offset"},
      {"fortnight", "2024-01-01", "Europe/Paris", "invalid DATE_TRUNC unit: fortnight"},
  };
  for (const auto& c : cases) {
    auto got = date_trunc_in_zone(c.unit, ts(c.value).as_timestamp(), c.zone);
    EXPECT_EQ(got ? format_timestamp(*got) : got.error().message(), c.want) << c.unit << " " << c.value << " " << c.zone;
  }
  // The local day of the last hours of 9999 east of UTC is in 10000; its
  // start in UTC is in range again. Beyond the range nothing is truncated.
  auto last = date_trunc_in_zone("day", *parse_timestamp_text("9999-12-31 20:00:00"), "Asia/Tokyo");
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(format_timestamp(*last), "9999-12-31 15:00:00");
  auto far = date_trunc_in_zone("day", kMinTimestampMicros - 1, "UTC");
  ASSERT_FALSE(far.has_value());
  EXPECT_TRUE(far.error().message().starts_with("invalid value: ts: ")) << far.error().message();
}

}  // namespace
}  // namespace roz::sql
