#include "sql/datetime/civil.h"

#include <gtest/gtest.h>

#include <limits>

#include "sql/types/value.h"

namespace roz::sql {
namespace {

TEST(Civil, KnownDayNumbers) {
  const struct {
    CivilDate date;
    std::int64_t days;
  } cases[] = {
      {{1970, 1, 1}, 0},           {{1969, 12, 31}, -1},      {{2000, 2, 29}, 11016},
      {{2024, 1, 1}, 19723},       {{1, 1, 1}, -719162},      {{0, 1, 1}, -719528},
      {{0, 2, 29}, -719469},       {{-1, 12, 31}, -719529},   {{10000, 1, 1}, 2932897},
      {{-4713, 11, 24}, -2440588}, {{1900, 3, 1}, -25508},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.date.year;
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
  }
  EXPECT_EQ(weekday_from_days(0), 4u);       // Thursday
  EXPECT_EQ(weekday_from_days(19727), 5u);   // 2024-01-05, a Friday
  EXPECT_EQ(weekday_from_days(-719528), 6u);  // 0000-01-01, a Saturday
}

// Every day of a wide window and every DATE near the 32-bit ends goes to a
// valid civil date and back, one day after another.
TEST(Civil, RoundTripsAcrossEveryDate) {
  const auto check_window = [](std::int64_t first, std::int64_t count) {
    CivilDate previous = civil_from_days(first - 1);
    for (std::int64_t d = first; d < first + count; ++d) {
      const CivilDate date = civil_from_days(d);
      ASSERT_GE(date.month, 1u);
      ASSERT_LE(date.month, 12u);
      ASSERT_GE(date.day, 1u);
      ASSERT_LE(date.day, days_in_month(date.year, date.month));
      ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d);
      const bool next_day = date.day == previous.day + 1 && date.month == previous.month;
      const bool next_month = date.day == 1 && (date.month == previous.month + 1 ||
                                                (date.month == 1 && previous.month == 12 && date.year == previous.year + 1));
      ASSERT_TRUE(next_day || next_month) << d;
      previous = date;
    }
  };
  check_window(-800'000, 1'700'000);
  check_window(std::numeric_limits<std::int32_t>::min(), 1'000);
  check_window(std::numeric_limits<std::int32_t>::max() - 1'000, 1'001);
}

TEST(Civil, DateFromCivilValidates) {
  EXPECT_EQ(date_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(date_from_civil(2023, 2, 29), std::nullopt);
  EXPECT_EQ(date_from_civil(1900, 2, 29), std::nullopt);
  EXPECT_EQ(date_from_civil(2000, 2, 29), 11016);
  EXPECT_EQ(date_from_civil(2024, 13, 1), std::nullopt);
  EXPECT_EQ(date_from_civil(2024, 0, 1), std::nullopt);
  EXPECT_EQ(date_from_civil(2024, 4, 31), std::nullopt);
  EXPECT_EQ(date_from_civil(2024, 4, 0), std::nullopt);
  // The largest and smallest finite DATEs, and the infinities' neighbours.
  const CivilDate top = civil_from_days(kDatePositiveInfinity - 1);
  EXPECT_EQ(date_from_civil(top.year, top.month, top.day), kDatePositiveInfinity - 1);
  const CivilDate inf = civil_from_days(kDatePositiveInfinity);
  EXPECT_EQ(date_from_civil(inf.year, inf.month, inf.day), std::nullopt);
  const CivilDate ninf = civil_from_days(kDateNegativeInfinity);
  EXPECT_EQ(date_from_civil(ninf.year, ninf.month, ninf.day), std::nullopt);
  EXPECT_EQ(date_from_civil(std::numeric_limits<std::int64_t>::max(), 1, 1), std::nullopt);
}

TEST(Civil, SplitTimeOfDay) {
  const TimeOfDay t = split_time_of_day(86'399'999'999);
  EXPECT_EQ(t.hours, 23);
  EXPECT_EQ(t.minutes, 59);
  EXPECT_EQ(t.seconds, 59);
  EXPECT_EQ(t.micros, 999'999u);
}

}  // namespace
}  // namespace roz::sql
