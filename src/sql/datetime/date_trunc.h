// DATE_TRUNC: a TIME, DATE, TIMESTAMP or INTERVAL rounded down to the start
// of a unit (microseconds ... millennium, and week for dates and timestamps).
//
// Units are trimmed and ASCII-lower-cased. Dates and timestamps round toward
// minus infinity on the UTC calendar; intervals round each field toward zero
// and never turn months into days. With a zone, a timestamp is truncated on
// that zone's wall clock and turned back into an instant (the day of a Paris
// timestamp starts at Paris midnight); a wall-clock time the zone skips or
// repeats resolves with the offset in force before the transition.
// Infinities pass through unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<Value, SqlError> date_trunc_value(std::string_view unit, const Value& value);
// `unit` already normalised.
std::expected<std::int32_t, SqlError> date_trunc_date(std::string_view unit, std::int32_t days);
std::expected<std::int64_t, SqlError> date_trunc_timestamp(std::string_view unit, std::int64_t micros);
std::expected<std::int64_t, SqlError> date_trunc_in_zone(std::string_view unit, std::int64_t micros,
                                                         std::string_view zone);

}  // namespace roz::sql
