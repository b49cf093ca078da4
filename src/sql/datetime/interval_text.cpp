#include "sql/datetime/interval_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

enum class Unit : std::uint8_t { Years, Months, Weeks, Days, Hours, Minutes, Seconds, Milliseconds, Microseconds };

constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
constexpr std::int64_t kMicrosPerMinute = 60'000'000;

SqlError literal_error(std::string message) { return SqlError::invalid_interval_literal(std::move(message)); }
SqlError out_of_range(std::string_view what) { return literal_error("field value out of range: " + std::string(what)); }

// Truncation toward zero into 64 bits, saturating, NaN as 0.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::int32_t saturating_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (x < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

// Truncate, then step away from zero only beyond a half: halves go toward zero.
std::int64_t round_fraction(double x) {
  std::int64_t r = saturating_i64(x);
  const double rest = x - static_cast<double>(r);
  if (rest > 0.5) ++r;
  if (rest < -0.5) --r;
  return r;
}

double fraction_of_digits(std::string_view digits) {
  if (digits.empty()) return 0.0;
  const std::string text = "0." + std::string(digits);
  return std::strtod(text.c_str(), nullptr);
}

class Accumulator {
 public:
  explicit Accumulator(std::string context) : context_(std::move(context)) {}

  std::expected<void, SqlError> apply(IntervalNumber n, Unit unit) {
    const bool ok = [&] {
      switch (unit) {
        case Unit::Years: {
          std::int32_t whole;
          if (!fits_i32(n.whole, whole) || __builtin_add_overflow(years_, whole, &years_)) return false;
          return !__builtin_add_overflow(months_, saturating_i32(std::nearbyint(n.fraction * 12.0)), &months_);
        }
        case Unit::Months: {
          std::int32_t whole;
          if (!fits_i32(n.whole, whole) || __builtin_add_overflow(months_, whole, &months_)) return false;
          return day_cascade(n.fraction * 30.0);
        }
        case Unit::Weeks: {
          std::int32_t whole, days;
          if (!fits_i32(n.whole, whole) || __builtin_mul_overflow(whole, 7, &days) ||
              __builtin_add_overflow(days_, days, &days_)) {
            return false;
          }
          return day_cascade(n.fraction * 7.0);
        }
        case Unit::Days: {
          std::int32_t whole;
          if (!fits_i32(n.whole, whole) || __builtin_add_overflow(days_, whole, &days_)) return false;
          return day_cascade(n.fraction);
        }
        case Unit::Hours: return add_micros(n, kMicrosPerHour);
        case Unit::Minutes: return add_micros(n, kMicrosPerMinute);
        case Unit::Seconds: return add_micros(n, kMicrosPerSecond);
        case Unit::Milliseconds: return add_micros(n, 1'000);
        case Unit::Microseconds: return add_micros(n, 1);
      }
      return false;
    }();
    if (!ok) return std::unexpected(out_of_range(context_));
    return {};
  }

  // A clock field's value; its own token names the failure.
  bool add_clock(std::int64_t micros) { return !__builtin_add_overflow(micros_, micros, &micros_); }

  std::expected<void, SqlError> negate() {
    if (years_ == std::numeric_limits<std::int32_t>::min() || months_ == std::numeric_limits<std::int32_t>::min() ||
        days_ == std::numeric_limits<std::int32_t>::min() || micros_ == std::numeric_limits<std::int64_t>::min()) {
      return std::unexpected(out_of_range(context_));
    }
    years_ = -years_;
    months_ = -months_;
    days_ = -days_;
    micros_ = -micros_;
    return {};
  }

  std::expected<Interval, SqlError> combine() const {
    std::int32_t months;
    if (__builtin_mul_overflow(years_, 12, &months) || __builtin_add_overflow(months, months_, &months)) {
      return std::unexpected(out_of_range(context_));
    }
    return Interval{months, days_, micros_};
  }

 private:
  static bool fits_i32(std::int64_t v, std::int32_t& out) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }

  bool day_cascade(double g) {
    const std::int32_t whole = saturating_i32(g);
    if (__builtin_add_overflow(days_, whole, &days_)) return false;
    return !__builtin_add_overflow(micros_, round_fraction((g - static_cast<double>(whole)) * 86'400'000'000.0),
                                   &micros_);
  }

  bool add_micros(IntervalNumber n, std::int64_t scale) {
    std::int64_t whole;
    if (__builtin_mul_overflow(n.whole, scale, &whole) || __builtin_add_overflow(micros_, whole, &micros_)) {
      return false;
    }
    return !__builtin_add_overflow(micros_, round_fraction(n.fraction * static_cast<double>(scale)), &micros_);
  }

  std::string context_;
  std::int32_t years_ = 0;
  std::int32_t months_ = 0;
  std::int32_t days_ = 0;
  std::int64_t micros_ = 0;
};

std::optional<Unit> unit_word(std::string_view w) {
  struct Entry {
    std::string_view word;
    Unit unit;
  };
  static constexpr Entry kWords[] = {
      {"y", Unit::Years},
      {"yr", Unit::Years},
      {"yrs", Unit::Years},
      {"year", Unit::Years},
      {"years", Unit::Years},
      {"mon", Unit::Months},
      {"mons", Unit::Months},
      {"month", Unit::Months},
      {"months", Unit::Months},
      {"w", Unit::Weeks},
      {"week", Unit::Weeks},
      {"weeks", Unit::Weeks},
      {"d", Unit::Days},
      {"day", Unit::Days},
      {"days", Unit::Days},
      {"h", Unit::Hours},
      {"hr", Unit::Hours},
      {"hrs", Unit::Hours},
      {"hour", Unit::Hours},
      {"hours", Unit::Hours},
      {"m", Unit::Minutes},
      {"min", Unit::Minutes},
      {"mins", Unit::Minutes},
      {"minute", Unit::Minutes},
      {"minutes", Unit::Minutes},
      {"s", Unit::Seconds},
      {"sec", Unit::Seconds},
      {"secs", Unit::Seconds},
      {"second", Unit::Seconds},
      {"seconds", Unit::Seconds},
      {"ms", Unit::Milliseconds},
      {"millisecond", Unit::Milliseconds},
      {"milliseconds", Unit::Milliseconds},
      {"us", Unit::Microseconds},
      {"microsecond", Unit::Microseconds},
      {"microseconds", Unit::Microseconds},
  };
  for (const Entry& e : kWords) {
    if (e.word == w) return e.unit;
  }
  return std::nullopt;
}

// One whole character (a full UTF-8 sequence when valid) starting at `pos`.
std::string_view character_at(std::string_view text, std::size_t pos) {
  const std::size_t len = utf8_sequence_length(text, pos);
  return text.substr(pos, len == 0 ? 1 : len);
}

std::expected<Interval, SqlError> parse_iso_duration(std::string_view body, bool negative) {
  Accumulator acc{std::string(body)};
  std::string pending;
  bool in_time = false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == 'T') {
      in_time = true;
      ++i;
      continue;
    }
    if (c == '-' || c == '.' || is_ascii_digit(c)) {
      pending.push_back(c);
      ++i;
      continue;
    }
    if (c == '+') {
      ++i;
      continue;
    }
    const std::string_view designator = character_at(body, i);
    i += designator.size();
    if (pending.empty()) return std::unexpected(literal_error("expected number before '" + std::string(designator) + "'"));
    auto number = parse_interval_number(pending);
    if (!number) return std::unexpected(number.error());
    pending.clear();
    std::optional<Unit> unit;
    if (designator.size() == 1) {
      switch (designator[0]) {
        case 'Y': unit = in_time ? std::nullopt : std::optional(Unit::Years); break;
        case 'M': unit = in_time ? Unit::Minutes : Unit::Months; break;
        case 'W': unit = in_time ? std::nullopt : std::optional(Unit::Weeks); break;
        case 'D': unit = in_time ? std::nullopt : std::optional(Unit::Days); break;
        case 'H': unit = in_time ? std::optional(Unit::Hours) : std::nullopt; break;
        case 'S': unit = in_time ? std::optional(Unit::Seconds) : std::nullopt; break;
        default: break;
      }
    }
    if (!unit) {
      return std::unexpected(literal_error("unknown unit '" + std::string(designator) +
                                           "' (in_time=" + (in_time ? "true" : "false") + ")"));
    }
    if (auto ok = acc.apply(*number, *unit); !ok) return std::unexpected(ok.error());
  }
  if (!pending.empty()) return std::unexpected(literal_error("trailing number without unit: " + pending));
  if (negative) {
    if (auto ok = acc.negate(); !ok) return std::unexpected(ok.error());
  }
  return acc.combine();
}

std::expected<void, SqlError> apply_clock_field(std::string_view token, Accumulator& acc) {
  const SqlError invalid = literal_error("invalid time field: " + std::string(token));
  std::string_view rest = token;
  const bool negative = rest.starts_with('-');
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    if (count == 3) return std::unexpected(invalid);
    const std::size_t colon = rest.find(':', start);
    parts[count++] = rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string_view seconds = count == 3 ? parts[2] : std::string_view("0");
  std::string_view fraction;
  if (const std::size_t dot = seconds.find('.'); dot != std::string_view::npos) {
    fraction = seconds.substr(dot + 1);
    seconds = seconds.substr(0, dot);
  }
  for (std::string_view p : {parts[0], parts[1], seconds}) {
    if (p.empty() || !all_ascii_digits(p)) return std::unexpected(invalid);
  }
  if (!all_ascii_digits(fraction)) return std::unexpected(invalid);
  const SqlError range = out_of_range(token);
  std::int64_t hours = 0;
  for (char c : parts[0]) {
    if (__builtin_mul_overflow(hours, 10, &hours) || __builtin_add_overflow(hours, c - '0', &hours)) {
      return std::unexpected(range);
    }
  }
  const auto small = [](std::string_view digits) {
    std::int64_t v = 0;
    for (char c : digits) v = std::min<std::int64_t>(v * 10 + (c - '0'), 1000);
    return v;
  };
  const std::int64_t minutes = small(parts[1]);
  const std::int64_t secs = small(seconds);
  if (minutes > 59 || secs > 60) return std::unexpected(range);
  std::int64_t value;
  if (__builtin_mul_overflow(hours, kMicrosPerHour, &value)) return std::unexpected(range);
  const auto frac = static_cast<std::int64_t>(std::nearbyint(fraction_of_digits(fraction) * 1e6));
  if (__builtin_add_overflow(value, minutes * kMicrosPerMinute + secs * kMicrosPerSecond + frac, &value)) {
    return std::unexpected(range);
  }
  if (!acc.add_clock(negative ? -value : value)) return std::unexpected(range);
  return {};
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t space = unicode_white_space_length(text, i);
    const std::size_t len = utf8_sequence_length(text, i);
    const std::size_t step = len == 0 ? 1 : len;
    if (space != 0) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + step;
    }
    i += step;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::expected<Interval, SqlError> parse_verbose(std::string_view trimmed) {
  const std::string lowered = ascii_lower(trimmed);
  std::string_view text = lowered;
  if (text.starts_with('@')) text = trim_unicode_whitespace(text.substr(1));
  bool ago = false;
  if (text.size() > 3 && text.ends_with(" ago")) {
    text = trim_unicode_whitespace(text.substr(0, text.size() - 4));
    ago = true;
  }
  Accumulator acc{std::string(text)};
  const std::vector<std::string_view> words = split_words(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view token = words[i];
    if (token.find(':') != std::string_view::npos) {
      if (auto ok = apply_clock_field(token, acc); !ok) return std::unexpected(ok.error());
      continue;
    }
    auto number = parse_interval_number(token);
    if (!number) return std::unexpected(number.error());
    if (i + 1 == words.size()) return std::unexpected(literal_error("missing unit after '" + std::string(token) + "'"));
    std::string_view word = words[++i];
    while (word.ends_with(',')) word.remove_suffix(1);
    const std::optional<Unit> unit = unit_word(word);
    if (!unit) return std::unexpected(literal_error("unknown unit: " + std::string(word)));
    if (auto ok = acc.apply(*number, *unit); !ok) return std::unexpected(ok.error());
  }
  if (ago) {
    if (auto ok = acc.negate(); !ok) return std::unexpected(ok.error());
  }
  return acc.combine();
}

}  // namespace

std::expected<IntervalNumber, SqlError> parse_interval_number(std::string_view token) {
  const bool has_sign = token.starts_with('+') || token.starts_with('-');
  const std::string_view body = has_sign ? token.substr(1) : token;
  const std::size_t dot = body.find('.');
  const std::string_view whole_digits = body.substr(0, dot);
  const std::string_view fraction_digits = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
  if ((whole_digits.empty() && fraction_digits.empty()) || !all_ascii_digits(whole_digits) || !all_ascii_digits(fraction_digits)) {
    return std::unexpected(literal_error("invalid number: " + std::string(token)));
  }
  IntervalNumber n;
  const bool negative = token.starts_with('-');
  for (char c : whole_digits) {
    const int digit = c - '0';
    if (__builtin_mul_overflow(n.whole, 10, &n.whole) ||
        __builtin_add_overflow(n.whole, negative ? -digit : digit, &n.whole)) {
      return std::unexpected(out_of_range(token));
    }
  }
  n.fraction = fraction_of_digits(fraction_digits);
  if (negative) n.fraction = -n.fraction;
  return n;
}

std::expected<Interval, SqlError> parse_interval_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::unexpected(literal_error("empty interval"));
  if (trimmed.starts_with('P')) return parse_iso_duration(trimmed.substr(1), false);
  if (trimmed.starts_with("-P")) return parse_iso_duration(trimmed.substr(2), true);
  return parse_verbose(trimmed);
}

}  // namespace roz::sql
