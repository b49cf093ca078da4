// The 31 date and time functions of SQL, as the evaluator's function
// dispatch calls them: arguments already evaluated, the function name
// upper-cased.
//
// Each entry checks its argument count first, then its NULL rule, then the
// kinds, and only then computes; the first failure is the result. The clock
// and the session zone come from the calling thread's date/time context
// (datetime_context.h): within one statement every call sees the same
// instant; only CLOCK_TIMESTAMP always reads the system clock. NOW,
// CURRENT_TIMESTAMP and the other instant functions give UTC instants; the
// LOCAL* and CURRENT_DATE / CURRENT_TIME functions give the session zone's
// wall clock. The calendar and clock fields of a TIMESTAMP argument are
// always taken in UTC.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// True for the names `eval_datetime_function` serves.
bool is_datetime_function(std::string_view upper_name);

// The call's result; nothing when the name is not a date/time function.
std::optional<std::expected<Value, SqlError>> eval_datetime_function(std::string_view upper_name,
                                                                     std::span<const Value> args);

// A TIMESTAMP as it is, a DATE at midnight; any other kind is a
// TypeMismatch expecting "TIMESTAMP or DATE".
std::expected<std::int64_t, SqlError> timestamp_argument(const Value& value);
// The same, refusing the infinities: "{name} is not defined for infinite
// timestamps".
std::expected<std::int64_t, SqlError> finite_timestamp_argument(const Value& value, std::string_view name);

// "subsec" or "subsecond" in any ASCII letter case, untrimmed.
bool is_subsecond_modifier(std::string_view text);

// The optional precision (0..6) of CURRENT_TIME, LOCALTIME, LOCALTIMESTAMP
// and CURRENT_TIMESTAMP.
std::expected<std::optional<unsigned>, SqlError> parse_time_precision(std::string_view name,
                                                                       std::span<const Value> args);
// Microseconds rounded to 10^(6-p), halves away from zero.
std::expected<std::int64_t, SqlError> round_time_precision(std::int64_t micros, unsigned precision);

}  // namespace roz::sql
