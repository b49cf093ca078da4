// The syntax of RFC 9557 date-times (RFC 3339 extended with a bracketed time
// zone) and its two readings.
//
// Syntax: a date (YYYY-MM-DD, YYYYMMDD, or a sign and a six-digit year, then
// -MM-DD or MMDD; years -9999..9999, never -000000); optionally a time after
// 'T', 't' or a space (HH, HH:MM, HH:MM:SS or the basic HHMM, HHMMSS, with a
// fraction of up to nine digits after '.' or ',' following the seconds; a
// second of 60 reads as 59); optionally, after a time, an offset ('Z', 'z',
// or ±HH, ±HH:MM, ±HHMM, ±HH:MM:SS, ±HHMMSS); optionally one annotation in
// square brackets, with an optional critical flag '!', holding a zone name or
// an offset. Nothing may follow.
//
// The zoned reading needs the annotation and gives the instant of the civil
// time in that zone: a local time without offset resolves by the zone's gap
// and fold rule, an explicit numeric offset must be one that the zone shows
// at that instant, 'Z' names the instant itself. The instant reading needs a
// time and an offset and ignores the annotation beyond its syntax. Both give
// nothing when the text does not fit; the instant may lie a day beyond the
// years the text names, which the caller refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/datetime/datetime_pattern.h"

namespace roz::sql {

struct RfcDateTime {
  enum class Offset : std::uint8_t { None, Zulu, Numeric };

  DateTimeFields fields;  // a calendar-valid date; time 00:00:00 when absent
  bool has_time = false;
  Offset offset = Offset::None;
  std::int32_t offset_seconds = 0;  // for Numeric
  std::optional<std::string_view> annotation;  // a view into the text read
};

std::optional<RfcDateTime> read_rfc_date_time(std::string_view text);

// Microseconds since the epoch.
std::optional<std::int64_t> rfc9557_zoned_instant(std::string_view text);
std::optional<std::int64_t> rfc3339_instant(std::string_view text);

}  // namespace roz::sql
