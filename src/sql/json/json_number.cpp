#include "sql/json/json_number.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/fatal.h"

namespace roz::sql::json {

std::string number_text_from_int(std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string number_text_from_double(double value) {
  platform::check(std::isfinite(value), "number_text_from_double: value must be finite");
  // At most: sign, 17 digits, a point, "e-324" or 5 leading zeros and ".0".
  char out[48];
  char* o = out;
  if (std::signbit(value)) *o++ = '-';
  if (value == 0) {
    std::memcpy(o, "0.0", 3);
    return std::string(out, o + 3);
  }
  // Shortest round-trip digits in scientific form, e.g. "1.2345e+19".
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific).ptr;
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  char digits[20];
  int n = 0;
  for (const char* p = sci; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exponent - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
    } else if (n <= exponent + 1) {
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
      for (int i = 0; i < exponent + 1 - n; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      std::memcpy(o, digits, static_cast<std::size_t>(exponent + 1));
      o += exponent + 1;
      *o++ = '.';
      std::memcpy(o, digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
      o += n - exponent - 1;
    }
    return std::string(out, o);
  }
  *o++ = digits[0];
  if (n > 1) {
    *o++ = '.';
    std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
    o += n - 1;
  }
  *o++ = 'e';
  *o++ = exponent < 0 ? '-' : '+';
  o = std::to_chars(o, out + sizeof out, exponent < 0 ? -exponent : exponent).ptr;
  return std::string(out, o);
}

std::optional<std::int64_t> parse_int64_text(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxMagnitude + 1) return std::nullopt;
    return magnitude == kMaxMagnitude + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// Checks the number grammar (-? int frac? exp?) and, for a value that does
// not fit a double, tells overflow from underflow by the decimal exponent of
// the first non-zero digit.
struct NumberShape {
  bool valid = false;
  bool negative = false;
  bool all_zero = true;
  long long first_digit_exponent = 0;  // E in d.ddd x 10^E
};

NumberShape shape_of(std::string_view t) {
  NumberShape s;
  std::size_t i = 0;
  const auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') {
    s.negative = true;
    ++i;
  }
  if (!digit(i)) return s;
  long long int_digits = 0;
  long long leading_zero_fraction = 0;
  bool seen_nonzero = false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) {
      if (t[i] != '0') seen_nonzero = true;
      ++int_digits;
      ++i;
    }
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return s;
    while (digit(i)) {
      if (!seen_nonzero) {
        if (t[i] == '0') {
          ++leading_zero_fraction;
        } else {
          seen_nonzero = true;
        }
      }
      ++i;
    }
  }
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      exp_negative = t[i] == '-';
      ++i;
    }
    if (!digit(i)) return s;
    while (digit(i)) {
      if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != t.size()) return s;
  s.valid = true;
  s.all_zero = !seen_nonzero;
  s.first_digit_exponent = (int_digits > 0 ? int_digits - 1 : -(leading_zero_fraction + 1)) + exponent;
  return s;
}

}  // namespace

std::optional<double> parse_finite_double(std::string_view text) {
  const NumberShape shape = shape_of(text);
  if (!shape.valid) return std::nullopt;
  if (shape.all_zero) return shape.negative ? -0.0 : 0.0;
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (shape.first_digit_exponent > 0) return std::nullopt;  // overflow: infinite
    return shape.negative ? -0.0 : 0.0;
  }
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace roz::sql::json
