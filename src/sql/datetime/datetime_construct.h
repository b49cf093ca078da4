// Building dates, times, timestamps and intervals from their parts: the
// MAKE_* constructors, the symbolic difference AGE, and the JUSTIFY_*
// normalisations (a month counted as 30 days, a day as 24 hours).
//
// The constructors check every field and name all of them in their
// messages; AGE borrows from the calendar the way people count ("one month
// and two days"); the justify operations move whole units upwards and make
// the fields' signs agree. Nothing overflows silently.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// An INTEGER's value; any other kind is a TypeMismatch expecting
// "INTEGER ({label})".
std::expected<std::int64_t, SqlError> integer_argument(const Value& value, std::string_view label);

// Negative years are BC: -1 is 1 BC (year 0).
std::expected<std::int32_t, SqlError> make_date_value(std::string_view name, std::int64_t year, std::int64_t month,
                                                      std::int64_t day);
// Seconds are an INTEGER or a REAL; 24:00:00 is the latest time.
std::expected<std::int64_t, SqlError> make_time_value(std::string_view name, std::int64_t hour, std::int64_t minute,
                                                      const Value& seconds);
std::expected<std::int64_t, SqlError> combine_date_time(std::int32_t days, std::int64_t micros);

std::expected<Interval, SqlError> timestamp_age(std::int64_t a, std::int64_t b);

std::expected<Interval, SqlError> justify_days(Interval interval);
std::expected<Interval, SqlError> justify_hours(Interval interval);
std::expected<Interval, SqlError> justify_interval(Interval interval);

}  // namespace roz::sql
