#include "sql/datetime/datetime_construct.h"

#include <cmath>
#include <limits>
#include <string>

#include "sql/datetime/civil.h"
#include "sql/datetime/datetime_arithmetic.h"
#include "sql/types/display.h"

namespace roz::sql {

namespace {

constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
constexpr std::int64_t kMicrosPerMinute = 60'000'000;

bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// months += add, refusing a 32-bit overflow.
bool add_i32(std::int32_t& field, std::int64_t add) {
  const std::int64_t sum = static_cast<std::int64_t>(field) + add;
  if (!fits_i32(sum)) return false;
  field = static_cast<std::int32_t>(sum);
  return true;
}

// Days into months in 30-day groups; the remainder keeps the sign of days.
bool days_into_months(Interval& iv) {
  if (!add_i32(iv.months, iv.days / 30)) return false;
  iv.days %= 30;
  return true;
}

bool micros_into_days(Interval& iv) {
  if (!add_i32(iv.days, iv.micros / kMicrosPerDay)) return false;
  iv.micros %= kMicrosPerDay;
  return true;
}

void align_days_and_micros(Interval& iv) {
  if (iv.days > 0 && iv.micros < 0) {
    iv.micros += kMicrosPerDay;
    iv.days -= 1;
  } else if (iv.days < 0 && iv.micros > 0) {
    iv.micros -= kMicrosPerDay;
    iv.days += 1;
  }
}

std::int64_t saturating_micros(double x) {
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace

std::expected<std::int64_t, SqlError> integer_argument(const Value& value, std::string_view label) {
  if (value.kind() == ValueKind::Integer) return value.as_integer();
  return std::unexpected(SqlError::type_mismatch("INTEGER (" + std::string(label) + ")", value.data_type().to_string()));
}

std::expected<std::int32_t, SqlError> make_date_value(std::string_view name, std::int64_t y, std::int64_t m,
                                                      std::int64_t d) {
  const auto fail = [&] {
    return std::unexpected(SqlError::invalid_date_literal(std::string(name) + ": date field value out of range: " +
                                                          std::to_string(y) + "-" + std::to_string(m) + "-" +
                                                          std::to_string(d)));
  };
  if (m < 0 || m > 255 || d < 0 || d > 255 || y == 0) return fail();
  const std::int64_t year = y < 0 ? y + 1 : y;
  if (!fits_i32(year)) return fail();
  auto days = date_from_civil(year, m, d);
  if (!days) return fail();
  return *days;
}

std::expected<std::int64_t, SqlError> make_time_value(std::string_view name, std::int64_t h, std::int64_t mi,
                                                      const Value& seconds) {
  const auto fail = [&] {
    return std::unexpected(SqlError::invalid_time_literal(std::string(name) + ": time field value out of range: " +
                                                          std::to_string(h) + ":" + std::to_string(mi) + ":" +
                                                          format_value(seconds)));
  };
  std::int64_t micros = 0;
  switch (seconds.kind()) {
    case ValueKind::Integer:
      if (__builtin_mul_overflow(seconds.as_integer(), kMicrosPerSecond, &micros)) return fail();
      break;
    case ValueKind::Real: {
      const double x = std::nearbyint(seconds.as_real() * 1e6);
      if (std::isnan(x)) return fail();
      micros = saturating_micros(x);
      break;
    }
    default: return std::unexpected(SqlError::type_mismatch("numeric seconds", seconds.data_type().to_string()));
  }
  if (h < 0 || h > 24 || mi < 0 || mi > 59 || micros < 0 || micros > 60 * kMicrosPerSecond) return fail();
  const std::int64_t total = h * kMicrosPerHour + mi * kMicrosPerMinute + micros;
  if (total > kMicrosPerDay) return fail();
  return total;
}

std::expected<std::int64_t, SqlError> combine_date_time(std::int32_t days, std::int64_t micros) {
  std::int64_t t;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(days), kMicrosPerDay, &t) ||
      __builtin_add_overflow(t, micros, &t) || !is_timestamp_in_range(t)) {
    return std::unexpected(SqlError::invalid_value("timestamp out of range"));
  }
  return t;
}

std::expected<Interval, SqlError> timestamp_age(std::int64_t a, std::int64_t b) {
  if (is_infinite_timestamp(a) || is_infinite_timestamp(b)) return std::unexpected(SqlError::invalid_value("cannot subtract infinite timestamps"));
  const std::int64_t s = a >= b ? 1 : -1;
  const std::int64_t day_a = floor_div(a, kMicrosPerDay);
  const std::int64_t day_b = floor_div(b, kMicrosPerDay);
  const CivilDate ca = civil_from_days(day_a);
  const CivilDate cb = civil_from_days(day_b);
  std::int64_t dy = s * (ca.year - cb.year);
  std::int64_t dm = s * (static_cast<std::int64_t>(ca.month) - cb.month);
  std::int64_t dd = s * (static_cast<std::int64_t>(ca.day) - cb.day);
  std::int64_t dt = s * (floor_mod(a, kMicrosPerDay) - floor_mod(b, kMicrosPerDay));
  if (dt < 0) {
    dt += kMicrosPerDay;
    dd -= 1;
  }
  // The earlier operand's month lends its length, as often as needed.
  const CivilDate& earlier = s > 0 ? cb : ca;
  const std::int64_t lend = days_in_month(earlier.year, earlier.month);
  while (dd < 0) {
    dd += lend;
    dm -= 1;
  }
  while (dm < 0) {
    dm += 12;
    dy -= 1;
  }
  const std::int64_t months = s * (dm + 12 * dy);
  if (!fits_i32(months)) return std::unexpected(interval_out_of_range());
  return Interval{static_cast<std::int32_t>(months), static_cast<std::int32_t>(s * dd), s * dt};
}

std::expected<Interval, SqlError> justify_days(Interval iv) {
  if (!days_into_months(iv)) return std::unexpected(interval_out_of_range());
  if (iv.months > 0 && iv.days < 0) {
    iv.days += 30;
    iv.months -= 1;
  } else if (iv.months < 0 && iv.days > 0) {
    iv.days -= 30;
    iv.months += 1;
  }
  return iv;
}

std::expected<Interval, SqlError> justify_hours(Interval iv) {
  if (!micros_into_days(iv)) return std::unexpected(interval_out_of_range());
  align_days_and_micros(iv);
  return iv;
}

std::expected<Interval, SqlError> justify_interval(Interval iv) {
  if ((iv.days > 0 && iv.micros > 0) || (iv.days < 0 && iv.micros < 0)) {
    if (!days_into_months(iv)) return std::unexpected(interval_out_of_range());
  }
  if (!micros_into_days(iv) || !days_into_months(iv)) return std::unexpected(interval_out_of_range());
  if (iv.months > 0 && (iv.days < 0 || (iv.days == 0 && iv.micros < 0))) {
    iv.days += 30;
    iv.months -= 1;
  } else if (iv.months < 0 && (iv.days > 0 || (iv.days == 0 && iv.micros > 0))) {
    iv.days -= 30;
    iv.months += 1;
  }
  align_days_and_micros(iv);
  return iv;
}

}  // namespace roz::sql
