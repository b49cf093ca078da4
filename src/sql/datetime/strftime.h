// strftime-style formatting of civil times, STRFTIME's value rule, and the
// rendering of a timestamp in a zone (AT TIME ZONE).
//
// Conversions: %Y %C %y %G %g (years), %m %b %B %h (months), %d %e %j
// (days), %a %A %u %w (weekdays), %U %W %V (weeks), %H %I %k %l %M %S %p
// (clock), %.1f to %.9f (a point and that many fraction digits), %z and
// %:z (the offset), %Z (the zone abbreviation), %F %T %D %R (the usual
// combinations), %n %t %%. Names are English. Anything else after a '%',
// and a '%' at the end, makes the format invalid: no conversion is guessed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

struct CivilMoment {
  std::int64_t local_micros = 0;  // the wall clock, as microseconds since 1970-01-01 00:00:00
  std::int32_t offset = 0;        // seconds east of UTC
  std::string_view abbreviation = "UTC";
};

// The formatted text, or the reason the format is invalid.
std::expected<std::string, std::string> format_civil(std::string_view format, const CivilMoment& moment);

// STRFTIME(format, value): %J, %f and %s are the system's own (Julian day,
// microseconds of the second, seconds since the epoch); the rest is
// `format_civil` in UTC. A TIME is read on 1970-01-01.
std::expected<std::string, SqlError> strftime_value(std::string_view format, const Value& value);

// '2024-01-01 13:00:00+01:00' (six fraction digits when the instant has a
// fraction of a second); "infinity" and "-infinity" for the infinities.
std::expected<std::string, SqlError> format_timestamp_in_zone(std::int64_t micros, std::string_view zone);

}  // namespace roz::sql
