#include "sql/datetime/date_part.h"

#include <cmath>
#include <string>

#include "sql/datetime/civil.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
constexpr std::int64_t kMicrosPerMinute = 60'000'000;
constexpr std::int64_t kJulianOfEpoch = 2'440'588;

// 1 BC is -1: no year 0 in the fields users read.
std::int64_t era_year(std::int64_t y) { return y >= 1 ? y : y - 1; }

// The ISO-8601 week-numbering year and week of a day: the week of Monday to
// Sunday whose Thursday lies in that year.
std::pair<std::int64_t, std::int64_t> iso_year_week(std::int64_t days) {
  const std::int64_t isodow = floor_mod(days + 3, 7) + 1;
  const std::int64_t thursday = days - (isodow - 1) + 3;
  const std::int64_t year = civil_from_days(thursday).year;
  const std::int64_t week = (thursday - days_from_civil(year, 1, 1)) / 7 + 1;
  return {year, week};
}

SqlError invalid_field(std::string_view field, std::string_view from) {
  return SqlError::invalid_extract_field(std::string(field) + " from " + std::string(from));
}

bool is_clock_field(std::string_view u) {
  return u == "hour" || u == "minute" || u == "second" || u == "milliseconds" || u == "microseconds";
}

std::expected<Value, SqlError> infinite_field(std::string_view u, bool positive, std::string_view type) {
  if (u == "year" || u == "isoyear" || u == "decade" || u == "century" || u == "millennium" || u == "julian" ||
      u == "epoch") {
    return Value::real(positive ? INFINITY : -INFINITY);
  }
  if (u == "day" || u == "dow" || u == "doy" || u == "isodow" || u == "week" || u == "month" || u == "quarter" ||
      is_clock_field(u)) {
    return Value::null();
  }
  return std::unexpected(invalid_field(u, type));
}

std::expected<Value, SqlError> interval_field(std::string_view u, Interval iv) {
  const std::int64_t m = iv.months;
  const std::int64_t d = iv.days;
  const std::int64_t us = iv.micros;
  if (u == "year") return Value::integer(m / 12);
  if (u == "month") return Value::integer(m % 12);
  if (u == "day") return Value::integer(d);
  if (u == "hour") return Value::integer(us / kMicrosPerHour);
  if (u == "minute") return Value::integer(us % kMicrosPerHour / kMicrosPerMinute);
  if (u == "second") {
    const std::int64_t s = us % kMicrosPerMinute;
    if (s % kMicrosPerSecond == 0) return Value::integer(s / kMicrosPerSecond);
    return Value::real(static_cast<double>(s % kMicrosPerSecond) / 1e6 + static_cast<double>(s / kMicrosPerSecond));
  }
  if (u == "microseconds") return Value::integer(us % kMicrosPerMinute);
  if (u == "epoch") {
    return Value::real(static_cast<double>(us) / 1e6 +
                       (static_cast<double>(d) + static_cast<double>(m % 12) * 30 + static_cast<double>(m / 12) * 365.25) *
                           86'400);
  }
  return std::unexpected(invalid_field(u, "INTERVAL"));
}

// Whole seconds as an INTEGER, anything else as a REAL.
Value seconds_value(std::int64_t micros) {
  if (micros % kMicrosPerSecond == 0) return Value::integer(micros / kMicrosPerSecond);
  return Value::real(static_cast<double>(micros) / 1e6);
}

}  // namespace

std::optional<std::int64_t> date_field(std::string_view u, std::int64_t days) {
  const CivilDate c = civil_from_days(days);
  const std::int64_t y = c.year;
  if (u == "day") return c.day;
  if (u == "dow") return floor_mod(floor_mod(days + 3, 7) + 1, 7);
  if (u == "isodow") return floor_mod(days + 3, 7) + 1;
  if (u == "doy") return days - days_from_civil(y, 1, 1) + 1;
  if (u == "week") return iso_year_week(days).second;
  if (u == "month") return c.month;
  if (u == "quarter") return (c.month - 1) / 3 + 1;
  if (u == "year") return era_year(y);
  if (u == "isoyear") return era_year(iso_year_week(days).first);
  if (u == "decade") return floor_div(y, 10);
  if (u == "century") return y >= 1 ? (y - 1) / 100 + 1 : -((-y) / 100) - 1;
  if (u == "millennium") return y >= 1 ? (y - 1) / 1000 + 1 : -((-y) / 1000) - 1;
  if (u == "julian") return days + kJulianOfEpoch;
  return std::nullopt;
}

std::expected<Value, SqlError> time_field(std::string_view u, std::int64_t a) {
  const std::int64_t s = a % kMicrosPerHour % kMicrosPerMinute;
  const std::int64_t whole = s / kMicrosPerSecond;
  const std::int64_t frac = s % kMicrosPerSecond;
  if (u == "hour") return Value::integer(a / kMicrosPerHour);
  if (u == "minute") return Value::integer(a % kMicrosPerHour / kMicrosPerMinute);
  if (u == "second") {
    if (frac == 0) return Value::integer(whole);
    return Value::real(static_cast<double>(whole) + static_cast<double>(frac) / 1e6);
  }
  if (u == "milliseconds") return Value::real(static_cast<double>(whole) * 1000 + static_cast<double>(frac) / 1000);
  if (u == "microseconds") return Value::integer(whole * kMicrosPerSecond + frac);
  if (u == "epoch") return seconds_value(a);
  return std::unexpected(invalid_field(u, "TIME"));
}

std::expected<Value, SqlError> date_part_value(std::string_view field, const Value& v) {
  const std::string u = ascii_lower(trim_unicode_whitespace(field));
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Time: return time_field(u, v.as_time());
    case ValueKind::Date: {
      const std::int32_t days = v.as_date();
      if (is_infinite_date(days)) {
        return infinite_field(u, days == kDatePositiveInfinity, "DATE");
      }
      if (is_clock_field(u)) return Value::integer(0);
      if (u == "epoch") return Value::integer(static_cast<std::int64_t>(days) * 86'400);
      if (auto f = date_field(u, days)) return Value::integer(*f);
      return std::unexpected(invalid_field(u, "DATE"));
    }
    case ValueKind::Timestamp: {
      const std::int64_t t = v.as_timestamp();
      if (is_infinite_timestamp(t)) {
        return infinite_field(u, t == kTimestampPositiveInfinity, "TIMESTAMP");
      }
      const std::int64_t d = floor_div(t, kMicrosPerDay);
      const std::int64_t r = floor_mod(t, kMicrosPerDay);
      if (is_clock_field(u)) return time_field(u, r);
      if (u == "epoch") return seconds_value(t);
      if (u == "julian") {
        if (r == 0) return Value::integer(d + kJulianOfEpoch);
        return Value::real(static_cast<double>(d + kJulianOfEpoch) + static_cast<double>(r) / 86'400'000'000.0);
      }
      if (auto f = date_field(u, d)) return Value::integer(*f);
      return std::unexpected(invalid_field(u, "TIMESTAMP"));
    }
    case ValueKind::Interval: return interval_field(u, v.as_interval());
    default: return std::unexpected(SqlError::type_mismatch("temporal type", v.data_type().to_string()));
  }
}

}  // namespace roz::sql
