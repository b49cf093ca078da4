// Reading date and time text against a strptime-style pattern.
//
// A pattern is literal characters and these conversions: %Y the year (an
// optional sign and one to four digits), %m the month, %d the day, %H the
// hour, %M the minute, %S the second (one or two digits each), and %.f an
// optional fraction of a second: nothing, or a point followed by one to nine
// digits. The whole text must be consumed. Reading only collects fields;
// whether they form a real date or time is checked by `check_date_fields`
// and `check_time_fields`, so a caller can tell "does not fit the pattern"
// from "fits, but is not a valid date".
//
// Failures are `PatternProblem`s, whose texts are the second half of the
// literal messages ("2024-02-30: input is out of range").
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace roz::sql {

enum class PatternProblem : std::uint8_t {
  PrematureEnd,
  InvalidCharacters,
  TrailingInput,
  OutOfRange,
};

std::string_view pattern_problem_text(PatternProblem problem);

struct DateTimeFields {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;  // below one second
};

std::expected<DateTimeFields, PatternProblem> read_with_pattern(std::string_view text, std::string_view pattern);

// Month 1..12 and the day within the month of that year.
std::expected<void, PatternProblem> check_date_fields(const DateTimeFields& fields);
// Hour 0..23, minute and second 0..59.
std::expected<void, PatternProblem> check_time_fields(const DateTimeFields& fields);

// Nanoseconds to microseconds, halves to even, computed in binary64 as
// nanos / 10^9 x 10^6 (so 1,500 ns and 2,500 ns both give 2 µs).
std::int64_t round_nanos_to_micros(std::int64_t nanos);

}  // namespace roz::sql
