// The strict readers and the writers of datetime texts, their limits, and
// rounding to a fractional-second precision.
//
// Instants here are microseconds since 2000-01-01 00:00:00 UTC; years are
// astronomical (year 0 is 1 BC); offsets are seconds east of UTC. The readers
// never raise errors, they report absence; the writers are given validated
// parts only. Limits: dates from -4713-11-01 (year -4713 only in its last two
// months) to Julian day 2147483493; timestamps from -4713-11-24 00:00:00
// inclusive to 294277-01-01 00:00:00 exclusive.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql-json-path/datetime/path_datetime.h"
#include "sql-json-path/eval/path_error.h"

namespace roz::jsonpath {

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMinTimestampMicros = -211'813'488'000'000'000;
inline constexpr std::int64_t kEndTimestampMicros = 9'223'371'331'200'000'000;
// Seconds from 1970-01-01 to 2000-01-01.
inline constexpr std::int64_t kUnixSecondsAt2000 = 946'684'800;

struct DateParts {
  std::int32_t year = 2000;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
};

struct TimestampParts {
  DateParts date;
  std::int64_t micros = 0;  // of the day
};

// Days since 2000-01-01 of a calendar date (any year, month 1..12, day 1..31).
std::int64_t days_since_2000(const DateParts& date);

std::optional<std::int32_t> parse_offset_field(std::string_view two_bytes);
// ±HH:MM or ±HH:MM:SS, magnitude at most 25:59:59.
std::optional<std::int32_t> parse_utc_offset(std::string_view text);
// The byte position of the offset suffix: the last "+" or "-" from
// position 1 on whose remainder reads as an offset.
std::optional<std::size_t> offset_suffix_position(std::string_view text);
std::optional<DateParts> split_date_text(std::string_view text);
std::optional<DateParts> parse_date_text(std::string_view text);
std::optional<TimestampParts> read_timestamp_text(std::string_view text);
// Nanoseconds of the day; 24:00:00 exactly is allowed.
std::optional<std::int64_t> parse_time_text(std::string_view text);
std::optional<std::int64_t> parse_timestamp_micros(std::string_view text);
bool timestamp_in_range(const DateParts& date, std::int64_t micros);
bool instant_in_range(std::int64_t micros);
std::optional<std::int64_t> parse_timestamp_tz_micros(std::string_view text, std::int32_t offset_seconds);
bool date_in_range(const DateParts& date);

std::string format_utc_offset(std::int32_t seconds);
std::string format_date_text(const DateParts& date);
std::string format_time_text(std::int64_t micros);
std::string format_timestamp_text(const DateParts& date, std::int64_t micros);
std::optional<TimestampParts> civil_from_micros(std::int64_t instant);
std::size_t trim_end_ascii_space(std::string_view text);

// Rounds to `precision` (0..6) fraction digits; error 22 when the value
// does not read or leaves the limits.
std::expected<PathDatetime, Error> round_datetime(const PathDatetime& value, int precision);

}  // namespace roz::jsonpath
