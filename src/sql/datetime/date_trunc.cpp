#include "sql/datetime/date_trunc.h"

#include <optional>
#include <string>

#include "sql/datetime/civil.h"
#include "sql/datetime/time_zone.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

// The step of a clock unit in microseconds; 1 for microseconds.
std::optional<std::int64_t> clock_step(std::string_view u) {
  if (u == "microseconds") return 1;
  if (u == "milliseconds") return 1'000;
  if (u == "second") return 1'000'000;
  if (u == "minute") return 60'000'000;
  if (u == "hour") return 3'600'000'000;
  return std::nullopt;
}

// The month step of a calendar unit for intervals.
std::optional<std::int32_t> month_step(std::string_view u) {
  if (u == "month") return 1;
  if (u == "quarter") return 3;
  if (u == "year") return 12;
  if (u == "decade") return 120;
  if (u == "century") return 1'200;
  if (u == "millennium") return 12'000;
  return std::nullopt;
}

std::expected<Interval, SqlError> truncate_interval(std::string_view u, Interval iv) {
  if (auto step = clock_step(u)) return Interval{iv.months, iv.days, iv.micros - iv.micros % *step};
  if (u == "day") return Interval{iv.months, iv.days, 0};
  if (auto step = month_step(u)) return Interval{iv.months - iv.months % *step, 0, 0};
  return std::unexpected(SqlError::invalid_date_trunc_unit(std::string(u)));
}

std::expected<std::int32_t, SqlError> january_first(std::int64_t year, std::string_view unit) {
  if (auto days = date_from_civil(year, 1, 1)) return *days;
  return std::unexpected(SqlError::invalid_value("date_trunc " + std::string(unit)));
}

}  // namespace

std::expected<std::int32_t, SqlError> date_trunc_date(std::string_view u, std::int32_t days) {
  if (is_infinite_date(days)) return days;
  if (clock_step(u) || u == "day") return days;
  if (u == "week") {
    const std::int64_t monday = static_cast<std::int64_t>(days) - floor_mod(static_cast<std::int64_t>(days) + 3, 7);
    if (monday <= kDateNegativeInfinity || monday >= kDatePositiveInfinity) {
      return std::unexpected(SqlError::invalid_value("date out of range"));
    }
    return static_cast<std::int32_t>(monday);
  }
  const CivilDate c = civil_from_days(days);
  const std::int64_t y = c.year;
  if (u == "month" || u == "quarter") {
    const unsigned month = u == "month" ? c.month : (c.month - 1) / 3 * 3 + 1;
    if (auto first = date_from_civil(y, month, 1)) return *first;
    return std::unexpected(SqlError::invalid_value("date_trunc " + std::string(u)));
  }
  if (u == "year") return january_first(y, u);
  if (u == "decade") return january_first(floor_div(y, 10) * 10, u);
  if (u == "century") return january_first(y >= 1 ? (y - 1) / 100 * 100 + 1 : -((-y) / 100) * 100 - 99, u);
  if (u == "millennium") return january_first(y >= 1 ? (y - 1) / 1000 * 1000 + 1 : -((-y) / 1000) * 1000 - 999, u);
  return std::unexpected(SqlError::invalid_date_trunc_unit(std::string(u)));
}

std::expected<std::int64_t, SqlError> date_trunc_timestamp(std::string_view u, std::int64_t t) {
  if (is_infinite_timestamp(t)) return t;
  // Stepping back from t, checked: the earliest timestamps' midnight (and
  // even their hour) lies before the smallest 64-bit value.
  const std::int64_t r = floor_mod(t, kMicrosPerDay);
  std::optional<std::int64_t> back;
  if (auto step = clock_step(u)) back = r % *step;
  if (u == "day") back = r;
  if (back) {
    std::int64_t result;
    if (__builtin_sub_overflow(t, *back, &result) || is_infinite_timestamp(result)) {
      return std::unexpected(SqlError::invalid_value("timestamp out of range"));
    }
    return result;
  }
  auto day = date_trunc_date(u, static_cast<std::int32_t>(floor_div(t, kMicrosPerDay)));
  if (!day) return std::unexpected(day.error());
  std::int64_t result;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(*day), kMicrosPerDay, &result) || is_infinite_timestamp(result)) {
    return std::unexpected(SqlError::invalid_value("timestamp out of range"));
  }
  return result;
}

std::expected<Value, SqlError> date_trunc_value(std::string_view unit, const Value& v) {
  const std::string u = ascii_lower(trim_unicode_whitespace(unit));
  switch (v.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Time: {
      const auto step = clock_step(u);
      if (!step) return std::unexpected(SqlError::invalid_date_trunc_unit(u + " is invalid for TIME"));
      const std::int64_t t = v.as_time();
      return Value::time(t - floor_mod(t, *step));
    }
    case ValueKind::Date: {
      auto d = date_trunc_date(u, v.as_date());
      if (!d) return std::unexpected(d.error());
      return Value::date(*d);
    }
    case ValueKind::Timestamp: {
      auto t = date_trunc_timestamp(u, v.as_timestamp());
      if (!t) return std::unexpected(t.error());
      // The decade of the first years begins before them.
      if (!is_infinite_timestamp(*t) && !is_timestamp_in_range(*t)) {
        return std::unexpected(SqlError::invalid_value("timestamp out of range"));
      }
      return Value::timestamp(*t);
    }
    case ValueKind::Interval: {
      auto iv = truncate_interval(u, v.as_interval());
      if (!iv) return std::unexpected(iv.error());
      return Value::interval(*iv);
    }
    default: return std::unexpected(SqlError::type_mismatch("temporal type", v.data_type().to_string()));
  }
}

std::expected<std::int64_t, SqlError> date_trunc_in_zone(std::string_view unit, std::int64_t t,
                                                         std::string_view zone_text) {
  auto zone = resolve_time_zone(zone_text);
  if (!zone) return std::unexpected(zone.error());
  const std::string u = ascii_lower(trim_unicode_whitespace(unit));
  if (is_infinite_timestamp(t)) return date_trunc_timestamp(u, t);
  if (!in_zone_range(t)) return std::unexpected(SqlError::invalid_value("ts: " + zone_range_message(t)));
  const std::int64_t g = static_cast<std::int64_t>(zone->offset_at(floor_div(t, kMicrosPerSecond))) * kMicrosPerSecond;
  auto local = date_trunc_timestamp(u, t + g);
  if (!local) return local;
  std::int64_t result;
  if (clock_step(u)) {
    if (__builtin_sub_overflow(*local, g, &result)) {
      return std::unexpected(SqlError::invalid_value("date_trunc timestamp overflow"));
    }
  } else {
    // The local day may lie in the year after the last one (east of UTC);
    // its start in UTC is a timestamp again.
    result = zone->local_to_unix_seconds(floor_div(*local, kMicrosPerSecond)) * kMicrosPerSecond +
             floor_mod(*local, kMicrosPerSecond);
  }
  if (!is_timestamp_in_range(result)) return std::unexpected(SqlError::invalid_value("timestamp out of range"));
  return result;
}

}  // namespace roz::sql
