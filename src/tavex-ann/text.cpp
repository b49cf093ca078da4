#include "tavex-ann/text.h"

#include <charconv>
#include <cmath>

namespace roz::tavex::text {
namespace {

template <typename F>
std::string format(F value, std::chars_format how) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, how);
  return std::string(buffer, r.ptr);
}

// The shortest round-trip digits, written out without an exponent.
template <typename F>
std::string plain_decimal(F value) {
  if (!std::isfinite(value)) return format(value, std::chars_format::scientific);
  const std::string sci = format(value, std::chars_format::scientific);
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits = d0 d1 d2 ... with the decimal point after d0, shifted by exponent.
  const int point = 1 + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

}  // namespace

std::string plain(float value) { return plain_decimal(value); }
std::string plain(double value) { return plain_decimal(value); }

std::string exponential(double value) {
  std::string s = format(value, std::chars_format::scientific);
  // to_chars writes "e+18" and "e-05"; the messages use "e18" and "e-5".
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace roz::tavex::text
