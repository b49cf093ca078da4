#include "sql-json-path/numeric/numeric.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

namespace roz::jsonpath {
namespace {

using BigInt = boost::multiprecision::cpp_int;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_trimmed_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_trimmed_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed_space(text.back())) text.remove_suffix(1);
  return text;
}

int radix_digit(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && v < radix ? v : -1;
}

int radix_of_prefix(std::string_view text) {
  if (text.size() < 2 || text[0] != '0') return 0;
  switch (text[1]) {
    case 'b': case 'B': return 2;
    case 'o': case 'O': return 8;
    case 'x': case 'X': return 16;
    default: return 0;
  }
}

// Every character a digit of the radix or an underscore right before one.
bool radix_digits_valid(std::string_view digits, int radix) {
  bool any = false;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '_') {
      if (i + 1 >= digits.size() || radix_digit(digits[i + 1], radix) < 0) return false;
    } else if (radix_digit(digits[i], radix) < 0) {
      return false;
    } else {
      any = true;
    }
  }
  return any;
}

// Decimal digits without leading zeros ("0" for zero), as the integer
// library reads them: a leading 0 would make it read octal.
std::string strip_leading_zeros(std::string_view digits) {
  std::size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

BigInt to_big(std::string_view digits) {
  // Nineteen digits at a time keep the conversion's passes over the limbs few.
  BigInt value = 0;
  std::size_t i = 0;
  const std::size_t head = digits.size() % 19;
  auto chunk = [&](std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + static_cast<std::uint64_t>(digits[i++] - '0');
    return v;
  };
  if (head != 0) value = chunk(head);
  static const BigInt kChunk = BigInt(10000000000000000000ULL);
  while (i < digits.size()) {
    value *= kChunk;
    value += chunk(19);
  }
  return value;
}

std::string from_big(const BigInt& value) { return value.str(); }

// A decimal run: digits, each underscore between two digits of the run.
// Returns false when an underscore breaks the rule.
bool read_decimal_run(std::string_view text, std::size_t& pos, std::string& out) {
  while (pos < text.size() && (is_digit(text[pos]) || text[pos] == '_')) {
    if (text[pos] == '_') {
      const bool digit_before = pos > 0 && is_digit(text[pos - 1]) && !out.empty();
      if (!digit_before || pos + 1 >= text.size() || !is_digit(text[pos + 1])) return false;
    } else {
      out.push_back(text[pos]);
    }
    ++pos;
  }
  return true;
}

std::string add_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  std::size_t i = a.size(), j = b.size();
  while (i > 0 || j > 0 || carry) {
    int d = carry;
    if (i > 0) d += a[--i] - '0';
    if (j > 0) d += b[--j] - '0';
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return strip_leading_zeros(out);
}

int compare_magnitudes(std::string_view a, std::string_view b) {
  a = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
  b = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// a - b for a >= b.
std::string subtract_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size());
  int borrow = 0;
  std::size_t i = a.size(), j = b.size();
  while (i > 0) {
    int d = (a[--i] - '0') - borrow;
    if (j > 0) d -= b[--j] - '0';
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    out.push_back(static_cast<char>('0' + d));
  }
  std::reverse(out.begin(), out.end());
  return strip_leading_zeros(out);
}

std::expected<Numeric, NumericError> read_operand(std::string_view text) {
  auto n = Numeric::parse(text);
  if (!n) return std::unexpected(NumericError::Overflow);
  return *n;
}

std::expected<std::string, NumericError> finish(std::string coefficient, bool negative, std::int32_t scale) {
  auto n = Numeric::from_coefficient(std::move(coefficient), negative, scale);
  if (!n) return std::unexpected(n.error());
  return Numeric::to_text(*n, scale);
}

}  // namespace

bool Numeric::is_zero() const { return digits.find_first_not_of('0') == std::string::npos; }

std::optional<Numeric> Numeric::from_digits(std::string d, std::int64_t point, std::int32_t scale,
                                            bool negative) {
  const std::size_t first = d.find_first_not_of('0');
  if (first == std::string::npos) return Numeric{"0", 0, scale, false};
  d.erase(0, first);
  point -= static_cast<std::int64_t>(first);
  if (point > kMaxIntegerDigits) return std::nullopt;
  return Numeric{std::move(d), point, scale, negative};
}

std::optional<Numeric> Numeric::parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (const int radix = radix_of_prefix(text); radix != 0) {
    const std::string_view body = text.substr(2);
    if (!radix_digits_valid(body, radix)) return std::nullopt;
    // Digits beyond this many bits cannot stay within the integer digits.
    const int bits_per_digit = std::countr_zero(static_cast<unsigned>(radix));
    std::string significant;
    for (char c : body) {
      if (c == '_' || (significant.empty() && c == '0')) continue;
      significant.push_back(c);
    }
    if (significant.size() * static_cast<std::size_t>(bits_per_digit) >
        static_cast<std::size_t>(kMaxIntegerDigits) * 4 + 8) {
      return std::nullopt;
    }
    // Sixty bits at a time keep the passes over the limbs few.
    const std::size_t per_chunk = static_cast<std::size_t>(60 / bits_per_digit);
    BigInt value = 0;
    for (std::size_t i = 0; i < significant.size();) {
      const std::size_t n = std::min(per_chunk, significant.size() - i);
      std::uint64_t chunk = 0;
      for (std::size_t k = 0; k < n; ++k) {
        chunk = (chunk << bits_per_digit) | static_cast<std::uint64_t>(radix_digit(significant[i++], radix));
      }
      value <<= static_cast<unsigned>(n) * static_cast<unsigned>(bits_per_digit);
      value |= chunk;
    }
    std::string d = from_big(value);
    if (static_cast<std::int64_t>(d.size()) > kMaxIntegerDigits) return std::nullopt;
    const auto point = static_cast<std::int64_t>(d.size());
    return from_digits(std::move(d), point, 0, negative);
  }
  std::size_t pos = 0;
  std::string int_digits, frac_digits;
  if (!read_decimal_run(text, pos, int_digits)) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The fraction is a run of its own: an underscore right after the point breaks it.
    const std::size_t start = pos;
    std::size_t rel = 0;
    if (!read_decimal_run(text.substr(start), rel, frac_digits)) return std::nullopt;
    pos = start + rel;
  }
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exp_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      exp_negative = text[pos] == '-';
      ++pos;
    }
    const std::size_t start = pos;
    std::string exp_digits;
    std::size_t rel = 0;
    if (!read_decimal_run(text.substr(start), rel, exp_digits)) return std::nullopt;
    pos = start + rel;
    if (exp_digits.empty()) return std::nullopt;
    for (char c : exp_digits) {
      exponent = exponent * 10 + (c - '0');
      if (exponent >= 1073741824) return std::nullopt;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t point = static_cast<std::int64_t>(int_digits.size()) + exponent;
  std::int64_t scale = static_cast<std::int64_t>(frac_digits.size()) - exponent;
  if (scale > kMaxDisplayScale) return std::nullopt;
  if (scale < 0) scale = 0;
  return from_digits(int_digits + frac_digits, point, static_cast<std::int32_t>(scale), negative);
}

std::string Numeric::to_text(const Numeric& n, std::int32_t scale) {
  if (n.digits.empty() || n.is_zero()) {
    if (scale <= 0) return "0";
    return "0." + std::string(static_cast<std::size_t>(scale), '0');
  }
  const auto len = static_cast<std::int64_t>(n.digits.size());
  auto digit_at = [&](std::int64_t i) { return i >= 0 && i < len ? n.digits[static_cast<std::size_t>(i)] : '0'; };
  std::string out;
  if (n.negative) out.push_back('-');
  if (n.point < 1) {
    out.push_back('0');
  } else {
    for (std::int64_t i = 0; i < n.point; ++i) out.push_back(digit_at(i));
  }
  if (scale > 0) {
    out.push_back('.');
    for (std::int64_t i = 0; i < scale; ++i) out.push_back(digit_at(n.point + i));
  }
  return out;
}

void Numeric::round_to_scale(Numeric& n, std::int32_t scale) {
  if (n.digits.empty() || n.is_zero()) return;
  const std::int64_t keep = n.point + scale;
  if (keep >= static_cast<std::int64_t>(n.digits.size())) return;
  if (keep < 0) {
    n.digits.clear();
    n.point = 0;
    n.negative = false;
    return;
  }
  const char dropped = n.digits[static_cast<std::size_t>(keep)];
  n.digits.resize(static_cast<std::size_t>(keep));
  if (dropped >= '5') {
    std::size_t i = n.digits.size();
    bool carry = true;
    while (carry && i > 0) {
      char& d = n.digits[--i];
      if (d == '9') {
        d = '0';
      } else {
        ++d;
        carry = false;
      }
    }
    if (carry) {
      n.digits.insert(n.digits.begin(), '1');
      ++n.point;
    }
  }
  if (n.digits.find_first_not_of('0') == std::string::npos) n.negative = false;
}

std::string Numeric::integer_digits(const Numeric& n) {
  if (n.digits.empty() || n.is_zero() || n.point <= 0) return "0";
  std::string out = n.digits.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                           n.point, static_cast<std::int64_t>(n.digits.size()))));
  out.resize(static_cast<std::size_t>(n.point), '0');
  return out;
}

std::expected<Numeric, NumericError> Numeric::from_coefficient(std::string coefficient, bool negative,
                                                               std::int32_t scale) {
  const std::int64_t point = static_cast<std::int64_t>(coefficient.size()) - scale;
  auto n = from_digits(std::move(coefficient), point, scale, negative);
  if (!n) return std::unexpected(NumericError::Overflow);
  return *n;
}

std::optional<std::string> Numeric::coefficient(const Numeric& n, std::int32_t scale) {
  if (n.digits.empty() || n.is_zero()) return "0";
  const std::int64_t zeros = n.point + scale - static_cast<std::int64_t>(n.digits.size());
  if (zeros < 0) return std::nullopt;
  std::string out = n.digits;
  out.append(static_cast<std::size_t>(zeros), '0');
  return out;
}

std::optional<std::string> canonical_number_text(std::string_view text) {
  auto n = Numeric::parse(text);
  if (!n) return std::nullopt;
  return Numeric::to_text(*n, n->scale);
}

namespace numeric {

std::optional<ParsedInteger> parse_integer(std::string_view text, std::uint64_t positive_limit,
                                           std::uint64_t negative_limit) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  ParsedInteger out;
  if (text[0] == '+' || text[0] == '-') {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int radix = radix_of_prefix(text);
  if (radix != 0) {
    text.remove_prefix(2);
  } else {
    radix = 10;
  }
  if (!radix_digits_valid(text, radix)) return std::nullopt;
  const std::uint64_t limit = out.negative ? negative_limit : positive_limit;
  for (char c : text) {
    if (c == '_') continue;
    const auto d = static_cast<std::uint64_t>(radix_digit(c, radix));
    const auto r = static_cast<std::uint64_t>(radix);
    if (out.magnitude > (limit - d) / r) {
      out.magnitude = limit;
      out.overflowed = true;
      return out;
    }
    out.magnitude = out.magnitude * r + d;
  }
  return out;
}

std::expected<std::string, NumericError> add(std::string_view xt, std::string_view yt, bool subtract) {
  auto x = read_operand(xt);
  if (!x) return std::unexpected(x.error());
  auto y = read_operand(yt);
  if (!y) return std::unexpected(y.error());
  if (subtract && !y->is_zero()) y->negative = !y->negative;
  const std::int32_t s = std::max(x->scale, y->scale);
  const std::string cx = *Numeric::coefficient(*x, s);
  const std::string cy = *Numeric::coefficient(*y, s);
  if (x->negative == y->negative) return finish(add_magnitudes(cx, cy), x->negative, s);
  const int c = compare_magnitudes(cx, cy);
  if (c == 0) return finish("0", false, s);
  if (c > 0) return finish(subtract_magnitudes(cx, cy), x->negative, s);
  return finish(subtract_magnitudes(cy, cx), y->negative, s);
}

std::expected<std::string, NumericError> mul(std::string_view xt, std::string_view yt) {
  auto x = read_operand(xt);
  if (!x) return std::unexpected(x.error());
  auto y = read_operand(yt);
  if (!y) return std::unexpected(y.error());
  const std::int32_t s = x->scale + y->scale;
  const bool negative = x->negative != y->negative;
  if (x->is_zero() || y->is_zero()) return finish("0", false, std::min(s, kMaxDisplayScale));
  // The product has at least point(x) + point(y) - 1 integer digits.
  if (x->point + y->point - 1 > kMaxIntegerDigits) return std::unexpected(NumericError::Overflow);
  const BigInt product = to_big(*Numeric::coefficient(*x, x->scale)) * to_big(*Numeric::coefficient(*y, y->scale));
  auto n = Numeric::from_coefficient(from_big(product), negative, s);
  if (!n) return std::unexpected(n.error());
  if (s > kMaxDisplayScale) {
    Numeric::round_to_scale(*n, kMaxDisplayScale);
    n->scale = kMaxDisplayScale;
  }
  if (!n->digits.empty() && !n->is_zero() && n->point > kMaxIntegerDigits) {
    return std::unexpected(NumericError::Overflow);
  }
  return Numeric::to_text(*n, n->scale);
}

std::expected<std::string, NumericError> div(std::string_view xt, std::string_view yt) {
  auto x = read_operand(xt);
  if (!x) return std::unexpected(x.error());
  auto y = read_operand(yt);
  if (!y) return std::unexpected(y.error());
  if (y->is_zero()) return std::unexpected(NumericError::DivisionByZero);
  // Base-10000 weights and leading groups, aligned on the decimal point.
  auto weight_and_group = [](const Numeric& n) -> std::pair<std::int64_t, std::int64_t> {
    if (n.is_zero()) return {0, 0};
    const std::int64_t p = n.point;
    const std::int64_t w = (p - 1) >= 0 ? (p - 1) / 4 : -((-(p - 1) + 3) / 4);
    const std::int64_t lead_len = (p - 1) - w * 4 + 1;
    std::int64_t group = 0;
    for (std::int64_t i = 0; i < lead_len; ++i) {
      const char d = i < static_cast<std::int64_t>(n.digits.size()) ? n.digits[static_cast<std::size_t>(i)] : '0';
      group = group * 10 + (d - '0');
    }
    return {w, group};
  };
  const auto [wx, gx] = weight_and_group(*x);
  const auto [wy, gy] = weight_and_group(*y);
  std::int64_t q = wx - wy;
  if (gx <= gy) --q;
  std::int64_t r = 16 - 4 * q;
  r = std::max<std::int64_t>({r, x->scale, y->scale, 0});
  r = std::min<std::int64_t>(r, kMaxDisplayScale);
  const auto rs = static_cast<std::int32_t>(r);
  std::string cx = *Numeric::coefficient(*x, x->scale);
  if (cx != "0") cx.append(static_cast<std::size_t>(rs + y->scale - x->scale), '0');
  const BigInt dividend = to_big(cx);
  const BigInt divisor = to_big(*Numeric::coefficient(*y, y->scale));
  BigInt quotient, remainder;
  boost::multiprecision::divide_qr(dividend, divisor, quotient, remainder);
  if (remainder * 2 >= divisor) quotient += 1;
  const bool negative = x->negative != y->negative && quotient != 0;
  return finish(from_big(quotient), negative, rs);
}

std::expected<std::string, NumericError> rem(std::string_view xt, std::string_view yt) {
  auto x = read_operand(xt);
  if (!x) return std::unexpected(x.error());
  auto y = read_operand(yt);
  if (!y) return std::unexpected(y.error());
  if (y->is_zero()) return std::unexpected(NumericError::DivisionByZero);
  const std::int32_t s = std::max(x->scale, y->scale);
  const BigInt remainder = to_big(*Numeric::coefficient(*x, s)) % to_big(*Numeric::coefficient(*y, s));
  return finish(from_big(remainder), x->negative && remainder != 0, s);
}

std::expected<std::strong_ordering, NumericError> compare(std::string_view xt, std::string_view yt) {
  auto x = read_operand(xt);
  if (!x) return std::unexpected(x.error());
  auto y = read_operand(yt);
  if (!y) return std::unexpected(y.error());
  const bool xz = x->is_zero(), yz = y->is_zero();
  if (xz && yz) return std::strong_ordering::equal;
  if (xz) return y->negative ? std::strong_ordering::greater : std::strong_ordering::less;
  if (yz) return x->negative ? std::strong_ordering::less : std::strong_ordering::greater;
  if (x->negative != y->negative) return x->negative ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering magnitude = std::strong_ordering::equal;
  if (x->point != y->point) {
    magnitude = x->point <=> y->point;
  } else {
    const std::size_t n = std::max(x->digits.size(), y->digits.size());
    for (std::size_t i = 0; i < n && magnitude == 0; ++i) {
      const char a = i < x->digits.size() ? x->digits[i] : '0';
      const char b = i < y->digits.size() ? y->digits[i] : '0';
      magnitude = a <=> b;
    }
  }
  if (x->negative) return 0 <=> magnitude;
  return magnitude;
}

std::expected<bool, NumericError> eq(std::string_view x, std::string_view y) {
  auto c = compare(x, y);
  if (!c) return std::unexpected(c.error());
  return *c == 0;
}

std::expected<bool, NumericError> lt(std::string_view x, std::string_view y) {
  auto c = compare(x, y);
  if (!c) return std::unexpected(c.error());
  return *c < 0;
}

std::expected<std::string, NumericError> floor_or_ceiling(std::string_view xt, bool ceiling) {
  auto x = read_operand(xt);
  if (!x) return std::unexpected(x.error());
  bool has_fraction = false;
  if (!x->is_zero()) {
    const auto len = static_cast<std::int64_t>(x->digits.size());
    for (std::int64_t i = std::max<std::int64_t>(x->point, 0); i < len && !has_fraction; ++i) {
      has_fraction = x->digits[static_cast<std::size_t>(i)] != '0';
    }
  }
  std::string c = Numeric::integer_digits(*x);
  if (has_fraction && ceiling != x->negative) c = add_magnitudes(c, "1");
  if (static_cast<std::int64_t>(c.size()) > kMaxIntegerDigits) return std::unexpected(NumericError::Overflow);
  return finish(std::move(c), x->negative, 0);
}

std::optional<std::string> to_decimal(std::string_view text, std::uint32_t precision, std::int32_t scale) {
  if (precision < 1 || precision > 1000 || scale < -1000 || scale > 1000) return std::nullopt;
  auto n = Numeric::parse(text);
  if (!n) return std::nullopt;
  Numeric::round_to_scale(*n, scale);
  const bool zero = n->digits.empty() || n->is_zero();
  if (!zero && n->point > static_cast<std::int64_t>(precision) - scale) return std::nullopt;
  return Numeric::to_text(*n, scale);
}

std::optional<std::int64_t> to_i64(std::string_view text) {
  auto n = Numeric::parse(text);
  if (!n) return std::nullopt;
  Numeric::round_to_scale(*n, 0);
  const auto parsed = parse_integer(Numeric::to_text(*n, 0), kInt64PositiveLimit, kInt64NegativeLimit);
  if (!parsed || parsed->overflowed) return std::nullopt;
  if (parsed->negative) {
    if (parsed->magnitude == kInt64NegativeLimit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(parsed->magnitude);
  }
  return static_cast<std::int64_t>(parsed->magnitude);
}

namespace {

// m >> k, rounded to nearest with ties to even.
BigInt shift_right_rounded(const BigInt& m, std::int64_t k, std::int64_t bits) {
  if (k <= 0) return m;
  if (k > bits + 1) return 0;
  const auto shift = static_cast<unsigned>(k);
  BigInt q = m >> shift;
  const BigInt rem = m - (q << shift);
  const BigInt half = BigInt(1) << (shift - 1);
  if (rem > half || (rem == half && (q & 1) != 0)) q += 1;
  return q;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::optional<double> parse_hex_double(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos + 1 >= text.size() || text[pos] != '0' || (text[pos + 1] != 'x' && text[pos + 1] != 'X')) {
    return std::nullopt;
  }
  pos += 2;
  BigInt m = 0;
  std::size_t hex_digits = 0;
  std::int64_t frac_digits = 0;
  while (pos < text.size() && radix_digit(text[pos], 16) >= 0) {
    m = m * 16 + radix_digit(text[pos++], 16);
    ++hex_digits;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && radix_digit(text[pos], 16) >= 0) {
      m = m * 16 + radix_digit(text[pos++], 16);
      ++hex_digits;
      ++frac_digits;
    }
  }
  if (hex_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (pos < text.size() && (text[pos] == 'p' || text[pos] == 'P')) {
    ++pos;
    bool exp_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exp_negative = text[pos++] == '-';
    if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
    while (pos < text.size() && is_digit(text[pos])) {
      const int d = text[pos++] - '0';
      if (exponent > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        exponent = std::numeric_limits<std::int64_t>::max();
      } else {
        exponent = exponent * 10 + d;
      }
    }
    if (exp_negative) exponent = -exponent;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t e = saturating_add(exponent, -4 * frac_digits);
  if (m == 0) return negative ? -0.0 : 0.0;
  const auto b = static_cast<std::int64_t>(boost::multiprecision::msb(m)) + 1;
  const std::int64_t t = saturating_add(b - 1, e);
  std::uint64_t bits = 0;
  if (t > 1023) return std::nullopt;
  if (t >= -1022) {
    BigInt mantissa = b <= 53 ? BigInt(m << static_cast<unsigned>(53 - b)) : shift_right_rounded(m, b - 53, b);
    std::int64_t exp = t;
    if (mantissa == (BigInt(1) << 53)) {
      mantissa >>= 1;
      if (exp == 1023) return std::nullopt;
      ++exp;
    }
    const auto mant = static_cast<std::uint64_t>(mantissa);
    bits = (static_cast<std::uint64_t>(exp + 1023) << 52) | (mant & ((1ULL << 52) - 1));
  } else {
    const std::int64_t shift = saturating_add(e, 1074);
    const BigInt v = shift >= 0 ? BigInt(m << static_cast<unsigned>(shift)) : shift_right_rounded(m, -shift, b);
    if (v == 0 || v > (BigInt(1) << 52)) return std::nullopt;
    bits = static_cast<std::uint64_t>(v);
  }
  if (negative) bits |= 1ULL << 63;
  return std::bit_cast<double>(bits);
}

}  // namespace

std::optional<double> parse_double(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // One plus sign is set aside; the decimal syntax then allows one more sign.
  std::string_view decimal = text;
  if (decimal[0] == '+') decimal.remove_prefix(1);
  if (!decimal.empty() && decimal[0] == '+' && (decimal.size() < 2 || decimal[1] != '-')) decimal.remove_prefix(1);
  double value = 0;
  const char* begin = decimal.data();
  const char* end = begin + decimal.size();
  const auto res = std::from_chars(begin, end, value, std::chars_format::general);
  if (res.ptr == end && res.ec != std::errc::invalid_argument && !decimal.empty()) {
    if (res.ec == std::errc::result_out_of_range) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    if (value != 0) return value;
    std::string_view mantissa = decimal;
    if (!mantissa.empty() && (mantissa[0] == '+' || mantissa[0] == '-')) mantissa.remove_prefix(1);
    mantissa = mantissa.substr(0, mantissa.find_first_of("eE"));
    if (!mantissa.empty() && mantissa.find_first_not_of("0.") == std::string_view::npos) return value;
    return std::nullopt;
  }
  return parse_hex_double(text);
}

}  // namespace numeric
}  // namespace roz::jsonpath
