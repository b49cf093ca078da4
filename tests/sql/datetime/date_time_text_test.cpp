#include "sql/datetime/date_time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sql/types/value.h"

namespace roz::sql {
namespace {

// An expected outcome: a value, or the full message of the error.
struct Outcome {
  std::int64_t value = 0;
  std::string error;
};
Outcome ok(std::int64_t v) { return {v, ""}; }
Outcome fails(std::string message) { return {0, std::move(message)}; }

template <typename T>
void expect_outcome(const std::expected<T, SqlError>& got, const Outcome& want, std::string_view input) {
  if (want.error.empty()) {
    ASSERT_TRUE(got.has_value()) << "'" << input << "': " << got.error().message();
    EXPECT_EQ(static_cast<std::int64_t>(*got), want.value) << "'" << input << "'";
  } else {
    ASSERT_FALSE(got.has_value()) << "'" << input << "' gave " << static_cast<std::int64_t>(*got);
    EXPECT_EQ(got.error().message(), want.error) << "'" << input << "'";
  }
}

constexpr std::int64_t kHour = 3'600'000'000;
constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kSecond = 1'000'000;

TEST(TimeText, FormsRoundingAndFailures) {
  const struct {
    std::string_view text;
    Outcome want;
  } cases[] = {
      {"12:30", ok(12 * kHour + 30 * kMinute)},
      {" 12:30:15 ", ok(12 * kHour + 30 * kMinute + 15 * kSecond)},
      {"1:2:3", ok(kHour + 2 * kMinute + 3 * kSecond)},
      {"00:00:00.5", ok(500'000)},
      {"24:00:00", ok(kMicrosPerDay)},
      {"24:00:00.000000", ok(kMicrosPerDay)},
      {"23:59:59.9999995", ok(kMicrosPerDay)},
      // Half to even on the nanosecond: 500 ns -> 0, 1,500 ns -> 2, 2,500 ns -> 2.
      {"12:30:00.0000005", ok(12 * kHour + 30 * kMinute)},
      {"12:30:00.0000015", ok(12 * kHour + 30 * kMinute + 2)},
      {"12:30:00.0000025", ok(12 * kHour + 30 * kMinute + 2)},
      {"24:00", fails("invalid TIME literal: 24:00: input is out of range")},
      {"24:00:00.0", fails("invalid TIME literal: 24:00:00.0: trailing input")},
      {"12:60", fails("invalid TIME literal: 12:60: input is out of range")},
      {"12:30:00.1234567891", fails("invalid TIME literal: 12:30:00.1234567891: trailing input")},
      {"noon", fails("invalid TIME literal: noon: input contains invalid characters")},
      {"", fails("invalid TIME literal: : premature end of input")},
  };
  for (const auto& c : cases) expect_outcome(parse_time_text(c.text), c.want, c.text);
}

TEST(DateText, InfinitiesEraAndCalendar) {
  const struct {
    std::string_view text;
    Outcome want;
  } cases[] = {
      {"2024-01-01", ok(19723)},
      {"1970-01-01", ok(0)},
      {"INFINITY", ok(kDatePositiveInfinity)},
      {" +Infinity ", ok(kDatePositiveInfinity)},
      {"-infinity", ok(kDateNegativeInfinity)},
      {"2024-02-29", ok(19782)},
      {"0001-01-01 BC", ok(-719528)},
      {"0001-01-01", ok(-719162)},
      {"2024-01-01 bc", ok(-1458413)},
      {"0005-02-29 BC", ok(-720930)},  // 5 BC is year -4, a leap year
      {"2024-01-01 Bc", fails("invalid DATE literal: 2024-01-01 Bc: trailing input")},
      {"0000-01-01", fails("invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC")},
      {"0000-01-01 BC", fails("invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC")},
      {"2024-02-30", fails("invalid DATE literal: 2024-02-30: input is out of range")},
      {"2023-02-29 BC", fails("invalid DATE literal: 2023-02-29: input is out of range")},
      {"2024-01-01 10:00", fails("invalid DATE literal: 2024-01-01 10:00: trailing input")},
      {"", fails("invalid DATE literal: : premature end of input")},
  };
  for (const auto& c : cases) expect_outcome(parse_date_text(c.text), c.want, c.text);
}

TEST(TimestampText, FormsZonesAndFailures) {
  constexpr std::int64_t k20240101 = 1'704'067'200'000'000;
  const struct {
    std::string_view text;
    Outcome want;
  } cases[] = {
      {"2024-01-01 10:00:00", ok(k20240101 + 10 * kHour)},
      {"2024-01-01 10:00", ok(k20240101 + 10 * kHour)},
      {"2024-01-01T10:00", ok(k20240101 + 10 * kHour)},
      {"2024-01-01", ok(k20240101)},
      {"2024-01-01 10:00:00.5", ok(k20240101 + 10 * kHour + 500'000)},
      {"infinity", ok(kTimestampPositiveInfinity)},
      {"-INFINITY", ok(kTimestampNegativeInfinity)},
      // RFC 3339 instants and RFC 9557 zoned text.
      {"2024-01-01T10:00:00+02:00", ok(k20240101 + 8 * kHour)},
      {"2024-01-01T10:00:00Z", ok(k20240101 + 10 * kHour)},
      {"2024-01-01 10:00:00-0530", ok(k20240101 + 15 * kHour + 30 * kMinute)},
      {"20240101T100000Z", ok(k20240101 + 10 * kHour)},
      {"2024-01-01T10:00:00[Europe/Paris]", ok(k20240101 + 9 * kHour)},
      {"2024-01-01T10:00:00[!Europe/Paris]", ok(k20240101 + 9 * kHour)},
      {"2024-01-01[UTC]", ok(k20240101)},
      {"2024-01-01T10:00[+05:00]", ok(k20240101 + 5 * kHour)},
      {"2024-07-01T12:00:00+00:00[Europe/Paris]", ok(1'719'835'200'000'000)},
      {"2024-07-01T12:00:00+02:00[Europe/Paris]", ok(1'719'835'200'000'000 - 2 * kHour)},
      {"2024-01-01T10:00:00+01:00[Mars/Base]", ok(k20240101 + 9 * kHour)},
      {"2024-01-01T10:00:00.0000015Z", ok(k20240101 + 10 * kHour + 2)},
      {"2024-06-30T23:59:60Z", ok(1'719'791'999'000'000)},
      // Trailing zone name.
      {"2024-01-01 10:00:00 Europe/Paris", ok(k20240101 + 9 * kHour)},
      {"2024-01-01 10:00:00 Mars/Base",
       fails("invalid TIMESTAMP literal: 2024-01-01 10:00:00 Mars/Base: unrecognized timestamp format")},
      // A gap takes the offset before it; a fold gives the later instant,
      // that of standard time; an explicit offset picks one of the two.
      {"2024-03-31 02:30:00 Europe/Paris", ok(1'711'848'600'000'000)},
      {"2024-03-31T02:30:00[Europe/Paris]", ok(1'711'848'600'000'000)},
      {"2024-10-27 02:30:00 Europe/Paris", ok(1'729'992'600'000'000)},
      {"2024-10-27T02:30:00[Europe/Paris]", ok(1'729'992'600'000'000)},
      {"2024-10-27T02:30:00+01:00[Europe/Paris]", ok(1'729'992'600'000'000)},
      {"2024-10-27T02:30:00+02:00[Europe/Paris]", ok(1'729'989'000'000'000)},
      // Era and year 0.
      {"0001-01-01 00:00:00 BC", ok(-719528 * kMicrosPerDay)},
      {"0001-01-01 12:00 BC", ok(-719528 * kMicrosPerDay + 12 * kHour)},
      {"0001-02-29 12:00 BC", ok(-719469 * kMicrosPerDay + 12 * kHour)},  // year 0 is a leap year
      {"2024-01-01T10:00:00Z BC",
       fails("invalid TIMESTAMP literal: 2024-01-01T10:00:00Z BC: unrecognized timestamp format")},
      {"0000-01-01 BC",
       fails("invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC")},
      {"0000-06-01 12:00",
       fails("invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC")},
      // An offset may carry the instant into 1 BC.
      {"0001-01-01T00:30:00+01:00", ok(-719162 * kMicrosPerDay - kHour / 2)},
      {"0000-06-01T12:00:00Z",
       fails("invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC")},
      // Every instant of the years -9999 to 9999, and none beyond.
      {"9999-12-31T23:59:59.999999Z", ok(253'402'300'799'999'999)},
      {"9999-12-31 12:00:00+00", ok(253'402'257'600'000'000)},
      {"9999-12-31T20:00:00-04:00",
       fails("invalid TIMESTAMP literal: 9999-12-31T20:00:00-04:00: timestamp out of range")},
      {"-009999-01-01T01:00:00+01:00", ok(-377'705'116'800'000'000)},
      {"-009999-01-01T00:00:00+01:00",
       fails("invalid TIMESTAMP literal: -009999-01-01T00:00:00+01:00: timestamp out of range")},
      {"2023-02-29 BC", fails("invalid TIMESTAMP literal: 2023-02-29: input is out of range")},
      {"2024-13-01", fails("invalid TIMESTAMP literal: 2024-13-01: unrecognized timestamp format")},
      {"", fails("invalid TIMESTAMP literal: : unrecognized timestamp format")},
  };
  for (const auto& c : cases) expect_outcome(parse_timestamp_text(c.text), c.want, c.text);
}

TEST(DateToTimestamp, RangeAndInfinities) {
  // 9999-12-31 and -9999-01-01 are the last and the first days.
  EXPECT_EQ(*date_to_timestamp(2'932'896), 2'932'896 * kMicrosPerDay);
  EXPECT_EQ(date_to_timestamp(2'932'897).error().message(), "invalid value: date out of range for timestamp");
  EXPECT_EQ(*date_to_timestamp(-4'371'587), -4'371'587 * kMicrosPerDay);
  EXPECT_EQ(date_to_timestamp(-4'371'588).error().message(), "invalid value: date out of range for timestamp");
  EXPECT_EQ(date_to_timestamp(-106'751'992).error().message(), "invalid value: date out of range for timestamp");
  EXPECT_EQ(*date_to_timestamp(kDatePositiveInfinity), kTimestampPositiveInfinity);
  EXPECT_EQ(*date_to_timestamp(kDateNegativeInfinity), kTimestampNegativeInfinity);
}

}  // namespace
}  // namespace roz::sql
