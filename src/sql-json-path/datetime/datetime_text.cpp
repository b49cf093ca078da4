#include "sql-json-path/datetime/datetime_text.h"

#include <charconv>
#include <cstdio>

#include "sql/datetime/civil.h"

namespace roz::jsonpath {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> two_digits(std::string_view s, std::size_t pos) {
  if (pos + 2 > s.size() || !is_digit(s[pos]) || !is_digit(s[pos + 1])) return std::nullopt;
  return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The Julian day number of the last date allowed: 5874897-12-31.
constexpr std::int64_t kMaxJulianDay = 2147483493;
constexpr std::int64_t kJulianDayAt2000 = 2451545;

bool date_fields_valid(const DateParts& d) {
  if (d.month < 1 || d.month > 12) return false;
  if (d.day < 1 || d.day > sql::days_in_month(d.year, d.month)) return false;
  if (d.year < -4713 || (d.year == -4713 && d.month < 11)) return false;
  return true;
}

}  // namespace

std::int64_t days_since_2000(const DateParts& date) {
  return sql::days_from_civil(date.year, date.month, date.day) - 10957;
}

std::optional<std::int32_t> parse_offset_field(std::string_view s) {
  if (s.size() != 2) return std::nullopt;
  if ((s[0] == '+' || s[0] == '-') && is_digit(s[1])) return s[0] == '-' ? -(s[1] - '0') : (s[1] - '0');
  if (auto v = two_digits(s, 0)) return *v;
  return std::nullopt;
}

std::optional<std::int32_t> parse_utc_offset(std::string_view s) {
  if (s.size() != 6 && s.size() != 9) return std::nullopt;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  auto h = two_digits(s, 1);
  if (!h || s[3] != ':') return std::nullopt;
  auto m = two_digits(s, 4);
  if (!m || *m >= 60) return std::nullopt;
  int sec = 0;
  if (s.size() == 9) {
    if (s[6] != ':') return std::nullopt;
    auto v = two_digits(s, 7);
    if (!v || *v >= 60) return std::nullopt;
    sec = *v;
  }
  const std::int32_t value = *h * 3600 + *m * 60 + sec;
  if (value > 93599) return std::nullopt;
  return s[0] == '-' ? -value : value;
}

std::optional<std::size_t> offset_suffix_position(std::string_view text) {
  for (std::size_t i = text.size(); i-- > 1;) {
    if ((text[i] == '+' || text[i] == '-') && parse_utc_offset(text.substr(i))) return i;
  }
  return std::nullopt;
}

std::optional<DateParts> split_date_text(std::string_view text) {
  const std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const std::size_t dash = text.find('-', start);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view year_text = text.substr(start, dash - start);
  if (!all_digits(year_text)) return std::nullopt;
  std::int64_t year = 0;
  for (char c : year_text) {
    year = year * 10 + (c - '0');
    if (year > 2147483648LL) return std::nullopt;
  }
  if (start == 1 && text[0] == '-') year = -year;
  if (year > 2147483647LL || year < -2147483648LL) return std::nullopt;
  const std::string_view rest = text.substr(dash + 1);
  if (rest.size() != 5 || rest[2] != '-') return std::nullopt;
  auto month = two_digits(rest, 0);
  auto day = two_digits(rest, 3);
  if (!month || !day) return std::nullopt;
  return DateParts{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
}

bool date_in_range(const DateParts& date) {
  return date_fields_valid(date) && days_since_2000(date) + kJulianDayAt2000 <= kMaxJulianDay;
}

std::optional<DateParts> parse_date_text(std::string_view text) {
  auto d = split_date_text(text);
  if (!d || !date_in_range(*d)) return std::nullopt;
  return d;
}

std::optional<TimestampParts> read_timestamp_text(std::string_view text) {
  const std::size_t sep = text.find_first_of(" T");
  if (sep == std::string_view::npos) return std::nullopt;
  auto date = split_date_text(text.substr(0, sep));
  if (!date || !date_fields_valid(*date)) return std::nullopt;
  const std::string_view t = text.substr(sep + 1);
  if (t.size() < 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
  auto h = two_digits(t, 0), m = two_digits(t, 3), s = two_digits(t, 6);
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  std::int64_t fraction = 0;
  if (t.size() > 8) {
    if (t[8] != '.') return std::nullopt;
    const std::string_view digits = t.substr(9);
    if (digits.empty() || digits.size() > 6 || !all_digits(digits)) return std::nullopt;
    for (char c : digits) fraction = fraction * 10 + (c - '0');
    for (std::size_t i = digits.size(); i < 6; ++i) fraction *= 10;
  }
  return TimestampParts{*date, (static_cast<std::int64_t>(*h) * 3600 + *m * 60 + *s) * kMicrosPerSecond + fraction};
}

std::optional<std::int64_t> parse_time_text(std::string_view text) {
  if (text.starts_with("24:00:00")) {
    const std::string_view rest = text.substr(8);
    if (rest.empty()) return 86'400LL * 1'000'000'000;
    if (rest.size() >= 2 && rest[0] == '.' && rest.substr(1).find_first_not_of('0') == std::string_view::npos) {
      return 86'400LL * 1'000'000'000;
    }
    return std::nullopt;
  }
  // HH:MM, HH:MM:SS, HH:MM:SS.fraction (to nanoseconds; further digits are cut).
  auto h = two_digits(text, 0);
  if (!h || text.size() < 5 || text[2] != ':') return std::nullopt;
  auto m = two_digits(text, 3);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  std::int64_t seconds = 0, nanos = 0;
  if (text.size() > 5) {
    if (text[5] != ':') return std::nullopt;
    auto s = two_digits(text, 6);
    if (!s || *s > 59) return std::nullopt;
    seconds = *s;
    if (text.size() > 8) {
      if (text[8] != '.') return std::nullopt;
      const std::string_view digits = text.substr(9);
      if (!all_digits(digits)) return std::nullopt;
      for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits.size() ? digits[i] - '0' : 0);
    }
  }
  return ((static_cast<std::int64_t>(*h) * 3600 + *m * 60 + seconds) * 1'000'000'000) + nanos;
}

bool instant_in_range(std::int64_t micros) { return micros >= kMinTimestampMicros && micros < kEndTimestampMicros; }

bool timestamp_in_range(const DateParts& date, std::int64_t micros) {
  const std::int64_t days = days_since_2000(date);
  // Days beyond these cannot be in range; the bound keeps the product in 64 bits.
  if (days < -2451545 || days > 106'751'991) return false;
  return instant_in_range(days * kMicrosPerDay + micros);
}

std::optional<std::int64_t> parse_timestamp_micros(std::string_view text) {
  auto ts = read_timestamp_text(text);
  if (!ts || !timestamp_in_range(ts->date, ts->micros)) return std::nullopt;
  return days_since_2000(ts->date) * kMicrosPerDay + ts->micros;
}

std::optional<std::int64_t> parse_timestamp_tz_micros(std::string_view text, std::int32_t offset_seconds) {
  auto ts = read_timestamp_text(text);
  if (!ts) return std::nullopt;
  const std::int64_t days = days_since_2000(ts->date);
  if (days < -2451546 || days > 106'751'992) return std::nullopt;
  const std::int64_t utc = days * kMicrosPerDay + ts->micros - static_cast<std::int64_t>(offset_seconds) * kMicrosPerSecond;
  if (!instant_in_range(utc)) return std::nullopt;
  return utc;
}

std::string format_utc_offset(std::int32_t seconds) {
  const std::int64_t magnitude = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", seconds < 0 ? '-' : '+',
                        static_cast<long long>(magnitude / 3600), static_cast<long long>(magnitude / 60 % 60));
  if (magnitude % 60 != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ":%02lld",
                                              static_cast<long long>(magnitude % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_date_text(const DateParts& date) {
  char buf[48];
  int n;
  if (date.year >= 0 && date.year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", date.year, date.month, date.day);
  } else if (date.year < 0) {
    n = std::snprintf(buf, sizeof buf, "-%04lld-%02u-%02u", -static_cast<long long>(date.year), date.month, date.day);
  } else {
    n = std::snprintf(buf, sizeof buf, "%d-%02u-%02u", date.year, date.month, date.day);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string format_time_text(std::int64_t micros) {
  const std::int64_t seconds = micros / kMicrosPerSecond;
  const std::int64_t fraction = micros % kMicrosPerSecond;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                        static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction != 0) {
    char f[8];
    std::snprintf(f, sizeof f, "%06lld", static_cast<long long>(fraction));
    std::string digits(f);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

std::string format_timestamp_text(const DateParts& date, std::int64_t micros) {
  return format_date_text(date) + "T" + format_time_text(micros);
}

std::optional<TimestampParts> civil_from_micros(std::int64_t instant) {
  const std::int64_t days = sql::floor_div(instant, kMicrosPerDay);
  const std::int64_t micros = instant - days * kMicrosPerDay;
  const sql::CivilDate c = sql::civil_from_days(days + 10957);
  if (c.year < -4713 || (c.year == -4713 && c.month < 11) || c.year > INT32_MAX) return std::nullopt;
  return TimestampParts{{static_cast<std::int32_t>(c.year), static_cast<std::uint8_t>(c.month),
                         static_cast<std::uint8_t>(c.day)},
                        micros};
}

std::size_t trim_end_ascii_space(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && (text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '\f' || text[n - 1] == '\r' ||
                   text[n - 1] == ' ')) {
    --n;
  }
  return n;
}

std::expected<PathDatetime, Error> round_datetime(const PathDatetime& value, int precision) {
  auto invalid = [&] { return std::unexpected(Error::make(ErrorCode::InvalidDatetimeInput, value.text)); };
  std::int64_t unit = 1;
  for (int i = precision; i < 6; ++i) unit *= 10;
  auto round_micros = [&](std::int64_t m) {
    const std::int64_t half = unit / 2;
    return m >= 0 ? (m + half) / unit * unit : -((half - m) / unit) * unit;
  };
  const std::string& text = value.text;
  switch (value.kind) {
    case DatetimeKind::Date: return value;
    case DatetimeKind::Time:
    case DatetimeKind::TimeTz: {
      const std::optional<std::size_t> suffix =
          value.kind == DatetimeKind::TimeTz ? offset_suffix_position(text) : std::nullopt;
      const std::string_view before = std::string_view(text).substr(0, suffix.value_or(text.size()));
      auto nanos = parse_time_text(before);
      if (!nanos) return invalid();
      std::int64_t r = *nanos / 1000 + unit / 2;
      r -= r % unit;
      std::string out = r > 86'399'999'999 ? std::string("24:00:00") : format_time_text(r);
      if (suffix) out += text.substr(*suffix);
      return PathDatetime{std::move(out), value.kind};
    }
    case DatetimeKind::Timestamp: {
      auto m = parse_timestamp_micros(text);
      if (!m) return invalid();
      const std::int64_t r = round_micros(*m);
      if (!instant_in_range(r)) return invalid();
      auto parts = civil_from_micros(r);
      if (!parts) return invalid();
      return PathDatetime{format_timestamp_text(parts->date, parts->micros), value.kind};
    }
    case DatetimeKind::TimestampTz: {
      auto suffix = offset_suffix_position(text);
      if (!suffix) return invalid();
      const std::int32_t offset = *parse_utc_offset(std::string_view(text).substr(*suffix));
      auto utc = parse_timestamp_tz_micros(std::string_view(text).substr(0, *suffix), offset);
      if (!utc) return invalid();
      const std::int64_t r = round_micros(*utc);
      if (!instant_in_range(r)) return invalid();
      auto parts = civil_from_micros(r + static_cast<std::int64_t>(offset) * kMicrosPerSecond);
      if (!parts) return invalid();
      return PathDatetime{format_timestamp_text(parts->date, parts->micros) + text.substr(*suffix), value.kind};
    }
  }
  return value;
}

}  // namespace roz::jsonpath
