// Date, time and interval arithmetic, and the part of the binary operators
// that concerns date/time operands.
//
// Months are added on the calendar, the day clamped to the new month's
// length (2024-01-31 + 1 month is 2024-02-29); a day is always 24 hours
// (timestamps carry no zone here); the time of day survives the month step.
// Infinite dates and timestamps absorb additions and refuse differences.
// Nothing wraps: every overflow is an error ("date out of range",
// "timestamp out of range", "interval out of range"), all InvalidValue,
// apart from dividing an interval by zero (DivisionByZero).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<std::int32_t, SqlError> date_add_days(std::int32_t date, std::int64_t days);
std::expected<std::int32_t, SqlError> date_sub_days(std::int32_t date, std::int64_t days);
std::expected<std::int64_t, SqlError> date_diff_days(std::int32_t a, std::int32_t b);
std::expected<std::int64_t, SqlError> date_add_interval(std::int32_t date, Interval interval);
std::expected<std::int64_t, SqlError> timestamp_add_interval(std::int64_t timestamp, Interval interval);
std::expected<Interval, SqlError> timestamp_diff(std::int64_t a, std::int64_t b);
std::expected<std::int64_t, SqlError> time_add_interval(std::int64_t time, Interval interval);

std::expected<Interval, SqlError> interval_negate(Interval interval);
std::expected<Interval, SqlError> interval_checked_add(Interval a, Interval b);
std::expected<Interval, SqlError> interval_checked_sub(Interval a, Interval b);
std::expected<Interval, SqlError> interval_mul_int(Interval interval, std::int64_t n);
// The fields as doubles scaled by f (or divided by it); fractional months
// cascade into days (30 per month), fractional days into microseconds.
std::expected<Interval, SqlError> interval_scale(double months, double days, double micros, double factor,
                                                 bool divide);

SqlError interval_out_of_range();

// The binary operators as far as date/time operands go.
enum class DateTimeOperator : std::uint8_t { Add, Sub, Mul, Div, Eq, NotEq, Lt, Gt, LtEq, GtEq };

// The result of a date/time operator (neither operand NULL, at least one of
// a date/time kind), or nothing when the pair is not one of the date/time
// rules and the general operator rules decide (INTERVAL + TIME, for
// instance, is not among them).
std::optional<std::expected<Value, SqlError>> eval_datetime_operator(const Value& left, DateTimeOperator op,
                                                                     const Value& right);

}  // namespace roz::sql
