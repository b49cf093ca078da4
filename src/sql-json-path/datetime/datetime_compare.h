// Ordering two datetime items, as comparisons in predicates need it.
//
// Values of the same kind compare directly; a date and a timestamp compare
// with the date at midnight; a time never compares with a date or a
// timestamp (no ordering). Comparing a kind with a zone against one without
// needs time-zone usage: without it the comparison fails with error 28; with
// it both sides are placed in the session zone (times on the current date).
#pragma once

#include <compare>
#include <expected>
#include <optional>

#include "sql-json-path/datetime/path_datetime.h"
#include "sql-json-path/eval/path_error.h"
#include "sql/datetime/civil.h"
#include "sql/datetime/time_zone.h"

namespace roz::jsonpath {

// No ordering (nullopt) when the kinds do not compare or a text does not read.
std::expected<std::optional<std::strong_ordering>, Error> compare_datetimes(const PathDatetime& left,
                                                                           const PathDatetime& right,
                                                                           const sql::TimeZone& zone,
                                                                           const sql::CivilDate& current_date,
                                                                           bool use_tz);

// The UTC instant (microseconds since 2000-01-01) of a Date, Timestamp or TimestampTz.
std::optional<__int128> datetime_to_instant(const PathDatetime& value, const sql::TimeZone& zone);

struct TimeUtcParts {
  std::int64_t nanos = 0;         // time of day
  std::int64_t offset_nanos = 0;  // east of UTC
};
std::optional<TimeUtcParts> time_to_utc_parts(const PathDatetime& value, const sql::TimeZone& zone,
                                              const sql::CivilDate& current_date);

}  // namespace roz::jsonpath
