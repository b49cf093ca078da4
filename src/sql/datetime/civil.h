// Calendar arithmetic on day numbers: the proleptic Gregorian calendar with
// astronomical years (1 BC is year 0), day 0 being 1970-01-01.
//
// Day numbers and years are 64-bit here so that every DATE (any signed 32-bit
// day count, about ±5.8 million years) and every day of a TIMESTAMP converts
// both ways exactly; the conversions are the published days-from-civil
// algorithm over 400-year eras. `date_from_civil` is the only validating
// entry: it refuses impossible dates and day numbers a DATE cannot hold
// (outside 32 bits or equal to one of the two infinities).
#pragma once

#include <cstdint>
#include <optional>

#include "sql/types/value.h"

namespace roz::sql {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31

  friend constexpr bool operator==(const CivilDate&, const CivilDate&) = default;
};

struct TimeOfDay {
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint32_t micros = 0;  // below one second
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The remainder of `floor_div`: in [0, b) for a positive b. Computed from the
// truncating remainder, so it holds for every a (the product floor_div x b
// can leave 64 bits near the ends of the range).
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

constexpr bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kLengths[month - 1];
}

// Month 1..12 and day 1..31 are assumed; the day may exceed the month's
// length, which simply counts on into the next month.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                           // [0, 399]
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;                        // March = 0
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                   // [0, 146096]
  return era * 146097 + doe - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The finite TIMESTAMP values, those that text can name: years -9999 to
// 9999, from -9999-01-01 00:00:00 to 9999-12-31 23:59:59.999999 UTC. Readers
// accept all of them in every form; arithmetic refuses results beyond.
inline constexpr std::int64_t kMinTimestampMicros = days_from_civil(-9999, 1, 1) * kMicrosPerDay;
inline constexpr std::int64_t kMaxTimestampMicros = days_from_civil(10000, 1, 1) * kMicrosPerDay - 1;

constexpr bool is_timestamp_in_range(std::int64_t micros) {
  return micros >= kMinTimestampMicros && micros <= kMaxTimestampMicros;
}

constexpr bool is_infinite_date(std::int32_t days) {
  return days == kDatePositiveInfinity || days == kDateNegativeInfinity;
}
constexpr bool is_infinite_timestamp(std::int64_t micros) {
  return micros == kTimestampPositiveInfinity || micros == kTimestampNegativeInfinity;
}

// 0 is Sunday ... 6 is Saturday (1970-01-01 was a Thursday).
constexpr unsigned weekday_from_days(std::int64_t days) { return static_cast<unsigned>(floor_mod(days + 4, 7)); }

// The DATE day number of a calendar date, or nothing when the month is not
// 1..12, the day is not within the month, or the day number is not a finite
// DATE. Years are otherwise unlimited.
std::optional<std::int32_t> date_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// Hours, minutes, seconds and the microseconds below the second of a
// non-negative count below one day.
TimeOfDay split_time_of_day(std::int64_t micros);

}  // namespace roz::sql
