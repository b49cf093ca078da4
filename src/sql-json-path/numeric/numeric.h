// Exact decimal numbers of the path language.
//
// A `Numeric` is a sign, a run of significant decimal digits (most
// significant first, never a leading 0 except for zero itself, whose digits
// are "0"), the position of the decimal point counted from the start of the
// digits (the value is 0.d1d2...dn x 10^point) and a display scale, the
// number of fraction digits the text form shows. Every value made here keeps
// point <= 131072, 0 <= scale <= 16383, no more fraction digits than the
// scale, and zero is never negative.
//
// JSON numbers travel as text; the operations on number text read their
// operands, compute exactly, and write the result back at its display scale.
// Addition, subtraction, rounding and comparison work on the digits;
// multiplication and division go through arbitrary-precision integers.
// Rounding is always half away from zero. Everything here is a pure function.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace roz::jsonpath {

inline constexpr std::int64_t kMaxIntegerDigits = 131072;
inline constexpr std::int32_t kMaxDisplayScale = 16383;

enum class NumericError : std::uint8_t { Overflow, DivisionByZero };

struct Numeric {
  std::string digits = "0";  // '0'..'9'
  std::int64_t point = 0;
  std::int32_t scale = 0;
  bool negative = false;

  bool is_zero() const;

  // Number text: decimal with optional fraction and exponent (underscores
  // between digits), or a 0x / 0o / 0b integer. Nothing outside the limits.
  static std::optional<Numeric> parse(std::string_view text);
  // Exactly `scale` fraction digits (none for 0 or less), cut without rounding.
  static std::string to_text(const Numeric& n, std::int32_t scale);
  // Drops leading zeros; nothing when a non-zero value's point exceeds the limit.
  static std::optional<Numeric> from_digits(std::string digits, std::int64_t point, std::int32_t scale,
                                            bool negative);
  // Half away from zero to `scale` fraction digits (may be negative); the
  // display scale is left alone.
  static void round_to_scale(Numeric& n, std::int32_t scale);
  // The integer part's digits, truncated toward zero ("0" below one).
  static std::string integer_digits(const Numeric& n);
  // coefficient x 10^-scale.
  static std::expected<Numeric, NumericError> from_coefficient(std::string coefficient, bool negative,
                                                               std::int32_t scale);
  // The value x 10^scale as integer digits; nothing when it has more
  // fraction digits than `scale`.
  static std::optional<std::string> coefficient(const Numeric& n, std::int32_t scale);
};

// The number's canonical text: read and written back at its own scale.
std::optional<std::string> canonical_number_text(std::string_view text);

namespace numeric {

struct ParsedInteger {
  std::uint64_t magnitude = 0;
  bool negative = false;
  bool overflowed = false;  // the magnitude is then the limit of the sign
};

inline constexpr std::uint64_t kInt64PositiveLimit = 9223372036854775807ULL;
inline constexpr std::uint64_t kInt64NegativeLimit = 9223372036854775808ULL;
inline constexpr std::uint64_t kInt32PositiveLimit = 2147483647ULL;
inline constexpr std::uint64_t kInt32NegativeLimit = 2147483648ULL;

// Integer text: one sign, an optional radix prefix, digits with single
// underscores before them.
std::optional<ParsedInteger> parse_integer(std::string_view text, std::uint64_t positive_limit,
                                           std::uint64_t negative_limit);

std::expected<std::string, NumericError> add(std::string_view x, std::string_view y, bool subtract);
std::expected<std::string, NumericError> mul(std::string_view x, std::string_view y);
std::expected<std::string, NumericError> div(std::string_view x, std::string_view y);
std::expected<std::string, NumericError> rem(std::string_view x, std::string_view y);
std::expected<std::strong_ordering, NumericError> compare(std::string_view x, std::string_view y);
std::expected<bool, NumericError> eq(std::string_view x, std::string_view y);
std::expected<bool, NumericError> lt(std::string_view x, std::string_view y);
std::expected<std::string, NumericError> floor_or_ceiling(std::string_view x, bool ceiling);

// The decimal(p, s) conversion; nothing when it does not fit.
std::optional<std::string> to_decimal(std::string_view text, std::uint32_t precision, std::int32_t scale);
// Rounded half away from zero into the signed 64-bit range.
std::optional<std::int64_t> to_i64(std::string_view text);
// Decimal or hexadecimal floating-point text, exactly rounded; only finite
// values, and no non-zero text that rounds to zero.
std::optional<double> parse_double(std::string_view text);

}  // namespace numeric
}  // namespace roz::jsonpath
