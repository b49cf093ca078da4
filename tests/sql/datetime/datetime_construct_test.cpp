#include "sql/datetime/datetime_construct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sql/datetime/date_time_text.h"
#include "sql/datetime/interval_text.h"
#include "sql/types/display.h"

namespace roz::sql {
namespace {

std::int64_t ts(std::string_view text) { return *parse_timestamp_text(text); }
Interval iv(std::string_view text) { return *parse_interval_text(text); }

std::string shown(const std::expected<Interval, SqlError>& r) {
  return r ? format_interval(r->months, r->days, r->micros) : r.error().message();
}

TEST(Age, BorrowsFromTheEarlierMonth) {
  const struct {
    std::string_view a, b, want;
  } cases[] = {
      {"2024-03-31", "2024-02-29", "1 mon 2 days"},
      {"2024-01-31", "2024-03-01", "-1 mon -1 day"},
      {"2024-03-01", "2024-01-31", "1 mon 1 day"},
      {"2024-03-01 10:00", "2024-02-28 12:00", "1 day 22:00:00"},
      {"2023-03-01", "2023-01-31", "1 mon 1 day"},  // January lends its 31 days
      {"2025-01-15", "2023-12-20", "1 year 26 days"},
      {"2023-12-20", "2025-01-15", "-1 year -26 days"},
      {"2024-01-01", "2024-01-01", "00:00:00"},
      {"0001-01-01 BC", "0001-01-01", "-1 year"},
      {"infinity", "2024-01-01", "invalid value: cannot subtract infinite timestamps"},
      {"2024-01-01", "-infinity", "invalid value: cannot subtract infinite timestamps"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(timestamp_age(ts(c.a), ts(c.b))), c.want) << c.a << " - " << c.b;
}

TEST(Justify, MovesWholeUnitsAndAlignsSigns) {
  const struct {
    std::expected<Interval, SqlError> (*fn)(Interval);
    std::string_view in, want;
  } cases[] = {
      {justify_days, "1 month -1 day", "29 days"},
      {justify_days, "65 days", "2 mons 5 days"},
      {justify_days, "-65 days", "-2 mons -5 days"},
      {justify_days, "-1 month 1 day", "-29 days"},
      {justify_days, "35 days 27:00", "1 mon 5 days 27:00:00"},
      {justify_hours, "1 day -1 hour", "23:00:00"},
      {justify_hours, "-1 day 1 hour", "-23:00:00"},
      {justify_hours, "50 hours", "2 days 02:00:00"},
      {justify_hours, "1 mon -50 hours", "1 mon -2 days -02:00:00"},
      {justify_interval, "1 month -1 hour", "29 days 23:00:00"},
      {justify_interval, "-1 month 1 hour", "-29 days -23:00:00"},
      {justify_interval, "1 mon -31 days", "-1 day"},
      {justify_interval, "29 days 25:00", "1 mon 01:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.fn(iv(c.in))), c.want) << c.in;
  const Interval big{std::numeric_limits<std::int32_t>::max(), 59, 0};
  EXPECT_EQ(shown(justify_days(big)), "invalid value: interval out of range");
  const Interval many_days{0, std::numeric_limits<std::int32_t>::max(), 2 * kMicrosPerDay};
  EXPECT_EQ(shown(justify_hours(many_days)), "invalid value: interval out of range");
  EXPECT_EQ(shown(justify_interval(Interval{std::numeric_limits<std::int32_t>::max(), 0, 60 * kMicrosPerDay})),
            "invalid value: interval out of range");
}

TEST(MakeDateAndTime, FieldsAreCheckedAndNamed) {
  const auto date_text = [](std::int64_t y, std::int64_t m, std::int64_t d) {
    auto r = make_date_value("make_date", y, m, d);
    return r ? format_date(*r) : r.error().message();
  };
  EXPECT_EQ(date_text(2024, 2, 29), "2024-02-29");
  EXPECT_EQ(date_text(-1, 1, 1), "0001-01-01 BC");
  EXPECT_EQ(date_text(-44, 3, 15), "0044-03-15 BC");
  EXPECT_EQ(date_text(0, 1, 1), "invalid DATE literal: make_date: date field value out of range: 0-1-1");
  EXPECT_EQ(date_text(2023, 2, 29), "invalid DATE literal: make_date: date field value out of range: 2023-2-29");
  EXPECT_EQ(date_text(2024, 256, 1), "invalid DATE literal: make_date: date field value out of range: 2024-256-1");
  EXPECT_EQ(date_text(2024, -1, 1), "invalid DATE literal: make_date: date field value out of range: 2024--1-1");
  EXPECT_EQ(date_text(std::numeric_limits<std::int64_t>::min(), 1, 1),
            "invalid DATE literal: make_date: date field value out of range: -9223372036854775808-1-1");

  const auto time_text = [](std::int64_t h, std::int64_t m, Value s) {
    auto r = make_time_value("make_time", h, m, s);
    return r ? format_time(*r) : r.error().message();
  };
  EXPECT_EQ(time_text(24, 0, Value::integer(0)), "24:00:00");
  EXPECT_EQ(time_text(23, 59, Value::integer(60)), "24:00:00");
  EXPECT_EQ(time_text(1, 2, Value::real(3.25)), "01:02:03.250000");
  EXPECT_EQ(time_text(1, 2, Value::real(3.0000005)), "01:02:03");
  EXPECT_EQ(time_text(24, 0, Value::real(0.5)), "invalid TIME literal: make_time: time field value out of range: 24:0:0.5");
  EXPECT_EQ(time_text(23, 59, Value::real(60.5)),
            "invalid TIME literal: make_time: time field value out of range: 23:59:60.5");
  EXPECT_EQ(time_text(-1, 0, Value::integer(0)), "invalid TIME literal: make_time: time field value out of range: -1:0:0");
  EXPECT_EQ(time_text(1, 60, Value::integer(0)), "invalid TIME literal: make_time: time field value out of range: 1:60:0");
  EXPECT_EQ(time_text(1, 0, Value::real(NAN)), "invalid TIME literal: make_time: time field value out of range: 1:0:NaN");
  EXPECT_EQ(time_text(1, 0, Value::integer(std::numeric_limits<std::int64_t>::max())),
            "invalid TIME literal: make_time: time field value out of range: 1:0:9223372036854775807");
  EXPECT_EQ(time_text(1, 0, Value::real(-1e300)),
            "invalid TIME literal: make_time: time field value out of range: 1:0:-" +
                format_real(1e300));
  EXPECT_EQ(time_text(1, 2, Value::text("3")), "type mismatch: expected numeric seconds, got TEXT");

  EXPECT_EQ(*combine_date_time(1, 5), kMicrosPerDay + 5);
  EXPECT_EQ(combine_date_time(106751991, kMicrosPerDay).error().message(), "invalid value: timestamp out of range");
  EXPECT_EQ(integer_argument(Value::real(1.5), "MAKE_DATE month").error().message(),
            "type mismatch: expected INTEGER (MAKE_DATE month), got REAL");
}

}  // namespace
}  // namespace roz::sql
