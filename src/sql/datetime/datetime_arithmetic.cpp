#include "sql/datetime/datetime_arithmetic.h"

#include <cmath>
#include <limits>
#include <string>

#include "sql/datetime/civil.h"
#include "sql/datetime/date_time_text.h"
#include "sql/types/coerce.h"
#include "sql/types/ordering.h"

namespace roz::sql {

namespace {

constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

SqlError date_out_of_range() { return SqlError::invalid_value("date out of range"); }
SqlError timestamp_out_of_range() { return SqlError::invalid_value("timestamp out of range"); }


std::expected<std::int32_t, SqlError> finite_date(std::int64_t days) {
  if (days <= kDateNegativeInfinity || days >= kDatePositiveInfinity) return std::unexpected(date_out_of_range());
  return static_cast<std::int32_t>(days);
}

bool is_datetime_kind(ValueKind k) {
  return k == ValueKind::Time || k == ValueKind::Date || k == ValueKind::Timestamp || k == ValueKind::Interval;
}

bool is_comparison(DateTimeOperator op) {
  return op != DateTimeOperator::Add && op != DateTimeOperator::Sub && op != DateTimeOperator::Mul &&
         op != DateTimeOperator::Div;
}

bool ordering_satisfies(DateTimeOperator op, std::strong_ordering o) {
  switch (op) {
    case DateTimeOperator::Eq: return o == 0;
    case DateTimeOperator::NotEq: return o != 0;
    case DateTimeOperator::Lt: return o < 0;
    case DateTimeOperator::Gt: return o > 0;
    case DateTimeOperator::LtEq: return o <= 0;
    case DateTimeOperator::GtEq: return o >= 0;
    default: return false;
  }
}

SqlError pair_mismatch(std::string expected, const Value& left, const Value& right) {
  return SqlError::type_mismatch(std::move(expected),
                                 left.data_type().to_string() + " and " + right.data_type().to_string());
}

template <typename T, typename F>
std::expected<Value, SqlError> wrap(std::expected<T, SqlError> r, F make) {
  if (!r) return std::unexpected(r.error());
  return make(*r);
}

std::expected<Value, SqlError> as_date(std::expected<std::int32_t, SqlError> r) {
  return wrap(std::move(r), [](std::int32_t d) { return Value::date(d); });
}
std::expected<Value, SqlError> as_timestamp(std::expected<std::int64_t, SqlError> r) {
  return wrap(std::move(r), [](std::int64_t t) { return Value::timestamp(t); });
}
std::expected<Value, SqlError> as_time(std::expected<std::int64_t, SqlError> r) {
  return wrap(std::move(r), [](std::int64_t t) { return Value::time(t); });
}
std::expected<Value, SqlError> as_interval(std::expected<Interval, SqlError> r) {
  return wrap(std::move(r), [](Interval iv) { return Value::interval(iv); });
}

std::optional<std::expected<Value, SqlError>> arithmetic(const Value& l, DateTimeOperator op, const Value& r) {
  const ValueKind a = l.kind();
  const ValueKind b = r.kind();
  using K = ValueKind;
  const bool add = op == DateTimeOperator::Add;
  const bool sub = op == DateTimeOperator::Sub;
  if ((add || sub) && ((is_datetime_kind(a) && b == K::Real) || (a == K::Real && is_datetime_kind(b)))) {
    return std::unexpected(pair_mismatch("INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL)", l, r));
  }
  const auto negated_then = [&](auto add_fn) -> std::expected<Value, SqlError> {
    auto neg = interval_negate(r.as_interval());
    if (!neg) return std::unexpected(neg.error());
    return add_fn(*neg);
  };
  if (add) {
    if (a == K::Date && b == K::Integer) return as_date(date_add_days(l.as_date(), r.as_integer()));
    if (a == K::Integer && b == K::Date) return as_date(date_add_days(r.as_date(), l.as_integer()));
    if (a == K::Date && b == K::Interval) return as_timestamp(date_add_interval(l.as_date(), r.as_interval()));
    if (a == K::Interval && b == K::Date) return as_timestamp(date_add_interval(r.as_date(), l.as_interval()));
    if (a == K::Timestamp && b == K::Interval) {
      return as_timestamp(timestamp_add_interval(l.as_timestamp(), r.as_interval()));
    }
    if (a == K::Interval && b == K::Timestamp) {
      return as_timestamp(timestamp_add_interval(r.as_timestamp(), l.as_interval()));
    }
    if (a == K::Time && b == K::Interval) return as_time(time_add_interval(l.as_time(), r.as_interval()));
    if (a == K::Interval && b == K::Interval) return as_interval(interval_checked_add(l.as_interval(), r.as_interval()));
  }
  if (sub) {
    if (a == K::Date && b == K::Integer) return as_date(date_sub_days(l.as_date(), r.as_integer()));
    if (a == K::Date && b == K::Date) {
      return wrap(date_diff_days(l.as_date(), r.as_date()), [](std::int64_t n) { return Value::integer(n); });
    }
    if (a == K::Date && b == K::Interval) {
      return negated_then([&](Interval iv) { return as_timestamp(date_add_interval(l.as_date(), iv)); });
    }
    if (a == K::Timestamp && b == K::Interval) {
      return negated_then([&](Interval iv) { return as_timestamp(timestamp_add_interval(l.as_timestamp(), iv)); });
    }
    if (a == K::Timestamp && b == K::Timestamp) return as_interval(timestamp_diff(l.as_timestamp(), r.as_timestamp()));
    if (a == K::Time && b == K::Interval) {
      return negated_then([&](Interval iv) { return as_time(time_add_interval(l.as_time(), iv)); });
    }
    if (a == K::Time && b == K::Time) return Value::interval(0, 0, l.as_time() - r.as_time());
    if (a == K::Interval && b == K::Interval) return as_interval(interval_checked_sub(l.as_interval(), r.as_interval()));
  }
  if (op == DateTimeOperator::Mul) {
    if (a == K::Interval && b == K::Integer) return as_interval(interval_mul_int(l.as_interval(), r.as_integer()));
    if (a == K::Integer && b == K::Interval) return as_interval(interval_mul_int(r.as_interval(), l.as_integer()));
    if ((a == K::Interval && b == K::Real) || (a == K::Real && b == K::Interval)) {
      const Interval iv = a == K::Interval ? l.as_interval() : r.as_interval();
      const double f = a == K::Real ? l.as_real() : r.as_real();
      return as_interval(interval_scale(iv.months, iv.days, static_cast<double>(iv.micros), f, false));
    }
  }
  if (op == DateTimeOperator::Div && a == K::Interval && (b == K::Integer || b == K::Real)) {
    const Interval iv = l.as_interval();
    const double f = b == K::Real ? r.as_real() : static_cast<double>(r.as_integer());
    return as_interval(interval_scale(iv.months, iv.days, static_cast<double>(iv.micros), f, true));
  }
  if ((add || sub) && ((a == K::Timestamp && b == K::Integer) || (add && a == K::Integer && b == K::Timestamp))) {
    return std::unexpected(pair_mismatch("INTERVAL (use CAST or explicit unit)", l, r));
  }
  return std::nullopt;
}

std::optional<std::expected<Value, SqlError>> comparison(const Value& l, DateTimeOperator op, const Value& r) {
  const ValueKind a = l.kind();
  const ValueKind b = r.kind();
  if (a == ValueKind::Interval && b == ValueKind::Interval) {
    const __int128 x = interval_total_micros(l.as_interval());
    const __int128 y = interval_total_micros(r.as_interval());
    return Value::boolean(ordering_satisfies(op, x <=> y));
  }
  const auto compare = [&](const Value& x, const Value& y) {
    return Value::boolean(ordering_satisfies(op, compare_values_semantic(x, y)));
  };
  if ((a == ValueKind::Date && b == ValueKind::Timestamp) || (a == ValueKind::Timestamp && b == ValueKind::Date)) {
    auto x = cast_from_text(l, ValueKind::Timestamp);
    auto y = cast_from_text(r, ValueKind::Timestamp);
    if (!x || !y) return std::nullopt;
    return compare(*x, *y);
  }
  if (is_datetime_kind(a) && is_datetime_kind(b)) return std::nullopt;
  if (is_datetime_kind(a)) {
    auto y = cast_from_text(r, l.data_type());
    if (!y) return std::nullopt;
    return compare(l, *y);
  }
  auto x = cast_from_text(l, r.data_type());
  if (!x) return std::nullopt;
  return compare(*x, r);
}

// Months added on the calendar, the day clamped to the new month.
std::int64_t add_months_to_day(std::int64_t day, std::int32_t months) {
  const CivilDate date = civil_from_days(day);
  const std::int64_t index = date.year * 12 + (date.month - 1) + months;
  const std::int64_t year = floor_div(index, 12);
  const auto month = static_cast<unsigned>(floor_mod(index, 12) + 1);
  const unsigned dom = std::min(date.day, days_in_month(year, month));
  return days_from_civil(year, month, dom);
}

double checked_month_or_day(double x, bool& ok) {
  if (!(x >= -2147483648.0 && x < 2147483648.0)) ok = false;
  return x;
}

}  // namespace

SqlError interval_out_of_range() { return SqlError::invalid_value("interval out of range"); }

std::expected<std::int32_t, SqlError> date_add_days(std::int32_t date, std::int64_t days) {
  if (is_infinite_date(date)) return date;
  std::int64_t sum;
  if (__builtin_add_overflow(static_cast<std::int64_t>(date), days, &sum)) return std::unexpected(date_out_of_range());
  return finite_date(sum);
}

std::expected<std::int32_t, SqlError> date_sub_days(std::int32_t date, std::int64_t days) {
  if (is_infinite_date(date)) return date;
  std::int64_t diff;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(date), days, &diff)) {
    return std::unexpected(date_out_of_range());
  }
  return finite_date(diff);
}

std::expected<std::int64_t, SqlError> date_diff_days(std::int32_t a, std::int32_t b) {
  if (is_infinite_date(a) || is_infinite_date(b)) {
    return std::unexpected(SqlError::invalid_value("cannot subtract infinite dates"));
  }
  return static_cast<std::int64_t>(a) - b;
}

std::expected<std::int64_t, SqlError> date_add_interval(std::int32_t date, Interval interval) {
  auto t = date_to_timestamp(date);
  if (!t) return t;
  return timestamp_add_interval(*t, interval);
}

std::expected<std::int64_t, SqlError> timestamp_add_interval(std::int64_t t, Interval iv) {
  if (is_infinite_timestamp(t)) return t;
  std::int64_t day = floor_div(t, kMicrosPerDay);
  const std::int64_t time_of_day = floor_mod(t, kMicrosPerDay);
  if (iv.months != 0) day = add_months_to_day(day, iv.months);
  std::int64_t r;
  if (__builtin_add_overflow(day, static_cast<std::int64_t>(iv.days), &r) ||
      __builtin_mul_overflow(r, kMicrosPerDay, &r) || __builtin_add_overflow(r, iv.micros, &r) ||
      __builtin_add_overflow(r, time_of_day, &r) || !is_timestamp_in_range(r)) {
    return std::unexpected(timestamp_out_of_range());
  }
  return r;
}

std::expected<Interval, SqlError> timestamp_diff(std::int64_t a, std::int64_t b) {
  if (is_infinite_timestamp(a) || is_infinite_timestamp(b)) {
    return std::unexpected(SqlError::invalid_value("cannot subtract infinite timestamps"));
  }
  std::int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return std::unexpected(interval_out_of_range());
  return Interval{0, static_cast<std::int32_t>(d / kMicrosPerDay), d % kMicrosPerDay};
}

std::expected<std::int64_t, SqlError> time_add_interval(std::int64_t time, Interval iv) {
  if (iv.months != 0 || iv.days != 0) {
    return std::unexpected(SqlError::invalid_value("cannot add month/day interval to TIME"));
  }
  // Both reduced first, so the sum cannot overflow.
  return floor_mod(floor_mod(time, kMicrosPerDay) + floor_mod(iv.micros, kMicrosPerDay), kMicrosPerDay);
}

std::expected<Interval, SqlError> interval_negate(Interval iv) {
  if (iv.months == kI32Min || iv.days == kI32Min || iv.micros == kI64Min) return std::unexpected(interval_out_of_range());
  return Interval{-iv.months, -iv.days, -iv.micros};
}

std::expected<Interval, SqlError> interval_checked_add(Interval a, Interval b) {
  Interval r;
  if (__builtin_add_overflow(a.months, b.months, &r.months) || __builtin_add_overflow(a.days, b.days, &r.days) ||
      __builtin_add_overflow(a.micros, b.micros, &r.micros)) {
    return std::unexpected(interval_out_of_range());
  }
  return r;
}

std::expected<Interval, SqlError> interval_checked_sub(Interval a, Interval b) {
  Interval r;
  if (__builtin_sub_overflow(a.months, b.months, &r.months) || __builtin_sub_overflow(a.days, b.days, &r.days) ||
      __builtin_sub_overflow(a.micros, b.micros, &r.micros)) {
    return std::unexpected(interval_out_of_range());
  }
  return r;
}

std::expected<Interval, SqlError> interval_mul_int(Interval iv, std::int64_t n) {
  std::int64_t months, days;
  Interval r;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(iv.months), n, &months) || months < kI32Min ||
      months > kI32Max || __builtin_mul_overflow(static_cast<std::int64_t>(iv.days), n, &days) || days < kI32Min ||
      days > kI32Max || __builtin_mul_overflow(iv.micros, n, &r.micros)) {
    return std::unexpected(interval_out_of_range());
  }
  r.months = static_cast<std::int32_t>(months);
  r.days = static_cast<std::int32_t>(days);
  return r;
}

std::expected<Interval, SqlError> interval_scale(double m, double d, double us, double f, bool divide) {
  if (std::isnan(f)) return std::unexpected(interval_out_of_range());
  if (std::isinf(f)) {
    if (divide || (m == 0 && d == 0 && us == 0)) return Interval{};
    return std::unexpected(interval_out_of_range());
  }
  if (divide && f == 0) return std::unexpected(SqlError::division_by_zero());
  const auto apply = [&](double x) { return divide ? x / f : x * f; };
  bool ok = true;
  const double M = checked_month_or_day(apply(m), ok);
  const double D = checked_month_or_day(apply(d), ok);
  if (!ok) return std::unexpected(interval_out_of_range());
  const auto months = static_cast<std::int32_t>(std::trunc(M));
  std::int32_t days = static_cast<std::int32_t>(std::trunc(D));
  const double month_days = std::nearbyint((M - months) * 30 * 1e6) / 1e6;
  double secs = std::nearbyint(((month_days - std::trunc(month_days)) + (D - days)) * 86'400 * 1e6) / 1e6;
  if (std::fabs(secs) >= 86'400) {
    const double k = std::trunc(secs / 86'400);
    if (__builtin_add_overflow(days, static_cast<std::int32_t>(k), &days)) return std::unexpected(interval_out_of_range());
    secs -= k * 86'400;
  }
  if (__builtin_add_overflow(days, static_cast<std::int32_t>(std::trunc(month_days)), &days)) {
    return std::unexpected(interval_out_of_range());
  }
  const double micros = std::nearbyint(apply(us) + secs * 1e6);
  if (!(micros >= -9223372036854775808.0 && micros < 9223372036854775808.0)) {
    return std::unexpected(interval_out_of_range());
  }
  return Interval{months, days, static_cast<std::int64_t>(micros)};
}

std::optional<std::expected<Value, SqlError>> eval_datetime_operator(const Value& left, DateTimeOperator op,
                                                                     const Value& right) {
  if (!is_datetime_kind(left.kind()) && !is_datetime_kind(right.kind())) return std::nullopt;
  if (is_comparison(op)) return comparison(left, op, right);
  return arithmetic(left, op, right);
}

}  // namespace roz::sql
