// The session time zone's part in datetime values: offsets at local times,
// local times of instants, and the conversions between kinds that need them.
//
// A local time resolves to one offset: the zone's offset when it is
// unambiguous, the offset before the transition in a gap, the offset after
// it in a fold. The zone data covers years -9999 to 9999; a local time of
// year 9001 or later is looked up in year 9200 + (year mod 400) instead,
// where the Gregorian calendar repeats. Absence means a value outside the
// limits; the callers decide what that means.
#pragma once

#include <cctz/time_zone.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql-json-path/datetime/datetime_text.h"
#include "sql/datetime/civil.h"
#include "sql/datetime/time_zone.h"

namespace roz::jsonpath {

struct LocalTime {
  TimestampParts local;
  std::int32_t offset = 0;
};

// The zone data of a database zone (nothing for a fixed offset).
std::optional<cctz::time_zone> zone_rules(const sql::TimeZone& zone);

// The offset of a civil time in a zone, by the gap and fold rule.
std::int32_t civil_offset(const cctz::time_zone& zone, const cctz::civil_second& civil);

cctz::civil_second to_civil_datetime(const DateParts& date, std::int64_t micros);

std::int32_t zone_offset_at(const sql::TimeZone& zone, const DateParts& date, std::int64_t micros);
std::optional<std::int64_t> local_to_utc_micros(std::string_view timestamp_text, const sql::TimeZone& zone);
std::optional<LocalTime> utc_to_zone_local(std::int64_t instant, const sql::TimeZone& zone);
std::optional<std::string> zone_offset_text(const sql::TimeZone& zone, const sql::CivilDate& current_date,
                                            std::string_view local_text);

std::optional<std::string> date_to_timestamp_tz(std::string_view date_text, const sql::TimeZone& zone,
                                                std::string_view offset_text);
std::string append_offset_text(std::string_view time_text, std::string_view offset_text);
std::optional<std::string> timestamp_to_timestamp_tz(std::string_view timestamp_text, const sql::TimeZone& zone,
                                                     std::string_view offset_text);
std::optional<LocalTime> timestamp_tz_to_local(std::string_view text, const sql::TimeZone& zone);
std::string time_tz_in_zone_text(std::int64_t micros, std::int32_t offset);
// Error 28 naming timestamptz and the target when usage is not allowed.
std::expected<void, Error> require_zone_usage(bool allowed, DatetimeKind target);

// The ISO 8601 readers of civil date-times and times of day used where a
// text is not one of the canonical forms: [+-]YYYY-MM-DDTHH:MM[:SS[.f]]
// and HH:MM[:SS[.f]].
std::optional<TimestampParts> read_iso_datetime(std::string_view text);
std::optional<std::int64_t> read_iso_time(std::string_view text);  // microseconds of the day
std::optional<DateParts> read_iso_date(std::string_view text);

}  // namespace roz::jsonpath
