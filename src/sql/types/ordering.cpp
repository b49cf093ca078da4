#include "sql/types/ordering.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

using std::strong_ordering;

constexpr std::int64_t kMicrosPerMonth = 30 * kMicrosPerDay;

// Position of a kind in the structural order; Integer and Real share one.
constexpr int kind_rank(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return 1;
    case ValueKind::Boolean: return 2;
    case ValueKind::Integer:
    case ValueKind::Real: return 3;
    case ValueKind::Time: return 4;
    case ValueKind::Date: return 5;
    case ValueKind::Timestamp: return 6;
    case ValueKind::Interval: return 7;
    case ValueKind::Json: return 8;
    case ValueKind::Jsonb: return 9;
    case ValueKind::TsVector: return 10;
    case ValueKind::TsQuery: return 11;
    case ValueKind::Array: return 12;
    case ValueKind::Vector: return 13;
    case ValueKind::Text: return 14;
    case ValueKind::Blob: return 15;
  }
  return 0;
}

strong_ordering compare_reals(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan <=> b_nan;  // NaN = NaN, NaN above all
  if (a < b) return strong_ordering::less;
  if (a > b) return strong_ordering::greater;
  return strong_ordering::equal;
}

strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? strong_ordering::less : strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  return compare_bytes(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                       std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// IEEE-754 total order of binary32: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
std::uint32_t float_order_key(float f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

strong_ordering compare_vectors(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const strong_ordering c = float_order_key(a[i]) <=> float_order_key(b[i]);
    if (c != 0) return c;
  }
  return strong_ordering::equal;
}

strong_ordering compare_intervals(Interval a, Interval b) {
  if (a.months != b.months) return a.months <=> b.months;
  if (a.days != b.days) return a.days <=> b.days;
  return a.micros <=> b.micros;
}

template <typename Compare>
strong_ordering compare_arrays(std::span<const Value> a, std::span<const Value> b, Compare compare) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const strong_ordering c = compare(a[i], b[i]);
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

strong_ordering compare_int128(__int128 a, __int128 b) {
  if (a < b) return strong_ordering::less;
  if (a > b) return strong_ordering::greater;
  return strong_ordering::equal;
}

__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Value canonical_interval(Interval interval) {
  const __int128 total = interval_total_micros(interval);
  constexpr __int128 kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr __int128 kI64Min = std::numeric_limits<std::int64_t>::min();
  if (total >= kI64Min && total <= kI64Max) {
    return Value::interval(0, 0, static_cast<std::int64_t>(total));
  }
  // Too long for the microseconds alone: keep as many whole days in the
  // microseconds as fit beside the remainder, and move the other days into
  // days and months. The result depends on the total only.
  constexpr __int128 d = kMicrosPerDay;
  const __int128 q = floor_div(total, d);
  const __int128 r = total - q * d;
  const __int128 t = total > 0 ? floor_div(kI64Max - r, d) : -floor_div(r - kI64Min, d);
  const __int128 days_left = q - t;
  __int128 months = floor_div(days_left, 30);
  months = std::clamp<__int128>(months, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
  const __int128 days = days_left - 30 * months;
  return Value::interval(static_cast<std::int32_t>(months), static_cast<std::int32_t>(days),
                         static_cast<std::int64_t>(t * d + r));
}

}  // namespace

__int128 interval_total_micros(Interval interval) {
  return static_cast<__int128>(interval.months) * kMicrosPerMonth +
         static_cast<__int128>(interval.days) * kMicrosPerDay + interval.micros;
}

std::optional<strong_ordering> compare_numeric(const Value& a, const Value& b) {
  const ValueKind ka = a.kind();
  const ValueKind kb = b.kind();
  if (ka == ValueKind::Integer && kb == ValueKind::Integer) return a.as_integer() <=> b.as_integer();
  if ((ka != ValueKind::Integer && ka != ValueKind::Real) || (kb != ValueKind::Integer && kb != ValueKind::Real)) {
    return std::nullopt;
  }
  const double x = ka == ValueKind::Integer ? static_cast<double>(a.as_integer()) : a.as_real();
  const double y = kb == ValueKind::Integer ? static_cast<double>(b.as_integer()) : b.as_real();
  return compare_reals(x, y);
}

strong_ordering compare_values(const Value& a, const Value& b) {
  const ValueKind ka = a.kind();
  const ValueKind kb = b.kind();
  const int ra = kind_rank(ka);
  const int rb = kind_rank(kb);
  if (ra != rb) return ra <=> rb;
  switch (ka) {
    case ValueKind::Null: return strong_ordering::equal;
    case ValueKind::Boolean: return a.as_boolean() <=> b.as_boolean();
    case ValueKind::Integer:
    case ValueKind::Real: return *compare_numeric(a, b);
    case ValueKind::Time: return a.as_time() <=> b.as_time();
    case ValueKind::Date: return a.as_date() <=> b.as_date();
    case ValueKind::Timestamp: return a.as_timestamp() <=> b.as_timestamp();
    case ValueKind::Interval: return compare_intervals(a.as_interval(), b.as_interval());
    case ValueKind::Json:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
    case ValueKind::Text:
    case ValueKind::Blob: return compare_bytes(a.as_bytes(), b.as_bytes());
    case ValueKind::Array: return compare_value_slices(a.as_array(), b.as_array());
    case ValueKind::Vector: return compare_vectors(a.as_vector(), b.as_vector());
  }
  return strong_ordering::equal;
}

strong_ordering compare_value_slices(std::span<const Value> a, std::span<const Value> b) {
  return compare_arrays(a, b, [](const Value& x, const Value& y) { return compare_values(x, y); });
}

strong_ordering compare_values_semantic(const Value& a, const Value& b) {
  if (a.kind() == ValueKind::Interval && b.kind() == ValueKind::Interval) {
    return compare_int128(interval_total_micros(a.as_interval()), interval_total_micros(b.as_interval()));
  }
  if (a.kind() == ValueKind::Array && b.kind() == ValueKind::Array) {
    return compare_arrays(a.as_array(), b.as_array(),
                          [](const Value& x, const Value& y) { return compare_values_semantic(x, y); });
  }
  return compare_values(a, b);
}

strong_ordering compare_text_collated(Collation collation, std::string_view a, std::string_view b) {
  switch (collation) {
    case Collation::NoCase: {
      // ASCII bytes never occur inside a multi-byte UTF-8 sequence, and byte
      // order of UTF-8 is code-point order, so folding bytes is folding characters.
      const std::size_t n = std::min(a.size(), b.size());
      for (std::size_t i = 0; i < n; ++i) {
        auto fold = [](char c) {
          const auto u = static_cast<std::uint8_t>(c);
          return static_cast<std::uint8_t>(u >= 'A' && u <= 'Z' ? u + 32 : u);
        };
        const std::uint8_t x = fold(a[i]);
        const std::uint8_t y = fold(b[i]);
        if (x != y) return x <=> y;
      }
      return a.size() <=> b.size();
    }
    case Collation::Rtrim: {
      auto trim = [](std::string_view s) {
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        return s;
      };
      return compare_bytes(trim(a), trim(b));
    }
    case Collation::Binary:
    case Collation::IntervalLength: return compare_bytes(a, b);
  }
  return compare_bytes(a, b);
}

std::string_view collation_fold_text(std::string_view text, std::uint8_t rule, std::string& scratch) {
  if (rule == static_cast<std::uint8_t>(Collation::NoCase)) return ascii_lowercase_view(text, scratch);
  if (rule == static_cast<std::uint8_t>(Collation::Rtrim)) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  return text;
}

Value normalize_for_equality(const Value& value, std::uint8_t rule) {
  if (value.kind() == ValueKind::Text &&
      (rule == static_cast<std::uint8_t>(Collation::NoCase) || rule == static_cast<std::uint8_t>(Collation::Rtrim))) {
    std::string scratch;
    return Value::text(collation_fold_text(value.as_text(), rule, scratch));
  }
  if (value.kind() == ValueKind::Interval && rule == static_cast<std::uint8_t>(Collation::IntervalLength)) {
    return canonical_interval(value.as_interval());
  }
  return value;
}

}  // namespace roz::sql
