#include "sql-json-path/datetime/datetime_recognition.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "sql-json-path/datetime/datetime_text.h"
#include "sql-json-path/datetime/zone_abbreviations.h"
#include "sql-json-path/datetime/zone_offsets.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::jsonpath {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
using sql::is_ascii_letter;
bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

struct Fields {
  std::int32_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  std::int32_t offset = 0;
};

std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max) {
  int v = 0;
  std::size_t n = 0;
  while (pos < s.size() && n < max && is_digit(s[pos])) {
    v = v * 10 + (s[pos++] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  return v;
}

// Reads the whole text with one of the recognition forms, checking the fields.
std::optional<Fields> read_form(std::string_view s, std::string_view format) {
  Fields f;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      if (pos >= s.size() || s[pos] != format[i]) return std::nullopt;
      ++pos;
      continue;
    }
    const std::string_view conversion = format.substr(i + 1);
    std::optional<int> v;
    if (conversion.starts_with("Y")) {
      v = digits(s, pos, 4, 4);
      if (!v) return std::nullopt;
      f.year = *v;
    } else if (conversion.starts_with("6f")) {
      const std::size_t start = pos;
      v = digits(s, pos, 1, 6);
      if (!v) return std::nullopt;
      std::int64_t micros = *v;
      for (std::size_t k = pos - start; k < 6; ++k) micros *= 10;
      f.micros = micros;
      ++i;
    } else if (conversion.starts_with(":z")) {
      if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
      const bool negative = s[pos++] == '-';
      auto h = digits(s, pos, 2, 2);
      if (!h || pos >= s.size() || s[pos++] != ':') return std::nullopt;
      auto m = digits(s, pos, 2, 2);
      if (!m || *m > 59 || *h > 23) return std::nullopt;
      f.offset = (*h * 3600 + *m * 60) * (negative ? -1 : 1);
      ++i;
    } else {
      v = digits(s, pos, 1, 2);
      if (!v) return std::nullopt;
      switch (conversion[0]) {
        case 'm': f.month = *v; break;
        case 'd': f.day = *v; break;
        case 'H': f.hour = *v; break;
        case 'M': f.minute = *v; break;
        case 'S': f.second = *v; break;
        default: return std::nullopt;
      }
    }
    ++i;
  }
  if (pos != s.size()) return std::nullopt;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > static_cast<int>(sql::days_in_month(f.year, static_cast<unsigned>(f.month)))) {
    return std::nullopt;
  }
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return f;
}

struct Form {
  std::string_view format;
  DatetimeKind kind;
};

constexpr std::array<Form, 13> kForms = {{
    {"%Y-%m-%d", DatetimeKind::Date},
    {"%H:%M:%S.%6f%:z", DatetimeKind::TimeTz},
    {"%H:%M:%S%:z", DatetimeKind::TimeTz},
    {"%H:%M:%S.%6f", DatetimeKind::Time},
    {"%H:%M:%S", DatetimeKind::Time},
    {"%Y-%m-%d %H:%M:%S.%6f%:z", DatetimeKind::TimestampTz},
    {"%Y-%m-%d %H:%M:%S%:z", DatetimeKind::TimestampTz},
    {"%Y-%m-%dT%H:%M:%S.%6f%:z", DatetimeKind::TimestampTz},
    {"%Y-%m-%dT%H:%M:%S%:z", DatetimeKind::TimestampTz},
    {"%Y-%m-%d %H:%M:%S.%6f", DatetimeKind::Timestamp},
    {"%Y-%m-%d %H:%M:%S", DatetimeKind::Timestamp},
    {"%Y-%m-%dT%H:%M:%S.%6f", DatetimeKind::Timestamp},
    {"%Y-%m-%dT%H:%M:%S", DatetimeKind::Timestamp},
}};

std::string offset_hhmm(std::int32_t offset) {
  const std::int32_t m = offset < 0 ? -offset : offset;
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', m / 3600, m / 60 % 60);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string render(const Fields& f, DatetimeKind kind) {
  const DateParts date{f.year, static_cast<std::uint8_t>(f.month), static_cast<std::uint8_t>(f.day)};
  const std::int64_t micros = (static_cast<std::int64_t>(f.hour) * 3600 + f.minute * 60 + f.second) * kMicrosPerSecond + f.micros;
  switch (kind) {
    case DatetimeKind::Date: return format_date_text(date);
    case DatetimeKind::Time: return format_time_text(micros);
    case DatetimeKind::TimeTz: return format_time_text(micros) + offset_hhmm(f.offset);
    case DatetimeKind::Timestamp: return format_timestamp_text(date, micros);
    case DatetimeKind::TimestampTz: return format_timestamp_text(date, micros) + offset_hhmm(f.offset);
  }
  return {};
}

bool accepted(const std::string& c, DatetimeKind kind) {
  switch (kind) {
    case DatetimeKind::Date: return parse_date_text(c).has_value();
    case DatetimeKind::Time:
    case DatetimeKind::TimeTz: return true;
    case DatetimeKind::Timestamp: return parse_timestamp_micros(c).has_value();
    case DatetimeKind::TimestampTz: {
      auto suffix = offset_suffix_position(c);
      return suffix && parse_timestamp_tz_micros(std::string_view(c).substr(0, *suffix),
                                                 *parse_utc_offset(std::string_view(c).substr(*suffix)));
    }
  }
  return false;
}

std::optional<std::int32_t> read_int32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::int32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Hours and minutes of an offset written after a time: "5", "05:30".
std::optional<std::string> normalised_offset(std::string_view o, char sign) {
  const std::size_t colon = o.find(':');
  const std::string_view h = o.substr(0, colon);
  const std::string_view m = colon == std::string_view::npos ? std::string_view("0") : o.substr(colon + 1);
  if (m.find(':') != std::string_view::npos || h.empty() || m.empty()) return std::nullopt;
  auto hv = read_int32(h);
  auto mv = read_int32(m);
  if (h.starts_with('+') || m.starts_with('+')) return std::nullopt;
  if (!hv || !mv || *hv > 15 || *mv > 59) return std::nullopt;
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, *hv, *mv);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The local date-time before a zone abbreviation.
std::optional<TimestampParts> abbreviation_local_time(std::string_view p) {
  if (auto d = read_iso_datetime(p)) return d;
  std::string with_t(p);
  for (char& c : with_t) {
    if (c == ' ') c = 'T';
  }
  if (auto d = read_iso_datetime(with_t)) return d;
  if (auto d = read_timestamp_text(p)) return d;
  if (auto t = read_iso_time(p)) return TimestampParts{{0, 1, 1}, *t};
  return std::nullopt;
}

std::optional<std::int32_t> zoned_abbreviation_offset(std::string_view zone_name, std::string_view abbreviation,
                                                      const TimestampParts& local) {
  cctz::time_zone zone;
  if (!cctz::load_time_zone(std::string(zone_name), &zone)) return std::nullopt;
  const cctz::civil_second civil = to_civil_datetime(local.date, local.micros);
  const std::int32_t o = civil_offset(zone, civil);
  const std::int64_t instant = (civil - cctz::civil_second(1970, 1, 1, 0, 0, 0)) - o;
  if (instant < -377705023201LL || instant > 253402207200LL) return std::nullopt;
  using TimePoint = cctz::time_point<cctz::seconds>;
  const TimePoint at = TimePoint() + cctz::seconds(instant);
  auto matches = [&](const cctz::time_zone::civil_transition& t, TimePoint& when) {
    const auto lookup = zone.lookup(t.to);
    when = lookup.kind == cctz::time_zone::civil_lookup::UNIQUE ? lookup.pre : lookup.trans;
    return sql::equals_ignoring_ascii_case(zone.lookup(when).abbr, abbreviation);
  };
  // Zone histories are finite, but rules that repeat every year are not.
  constexpr int kMaxTransitions = 4096;
  cctz::time_zone::civil_transition t;
  TimePoint tp = at;
  for (int i = 0; i < kMaxTransitions && zone.prev_transition(tp, &t); ++i) {
    TimePoint when;
    if (matches(t, when)) return static_cast<std::int32_t>(zone.lookup(when).offset);
    if (when >= tp) break;
    tp = when;
  }
  tp = at;
  for (int i = 0; i < kMaxTransitions && zone.next_transition(tp, &t); ++i) {
    TimePoint when;
    if (matches(t, when)) return static_cast<std::int32_t>(zone.lookup(when).offset);
    if (when <= tp || t.to.year() > 9999) break;
    tp = when;
  }
  return o;
}

// Step 4: a zone abbreviation right after the time becomes an offset.
std::optional<std::string> replace_abbreviation(std::string_view w) {
  std::size_t start = w.size();
  while (start > 0 && is_ascii_letter(w[start - 1])) --start;
  if (start == w.size() || start == 0 || is_space(w[start - 1])) return std::nullopt;
  const std::string_view p = w.substr(0, start);
  const std::string_view l = w.substr(start);
  auto local = abbreviation_local_time(p);
  if (!local) return std::nullopt;
  std::optional<std::int32_t> offset = fixed_abbreviation_offset(l);
  if (!offset) {
    auto zone = abbreviation_zone(l);
    if (!zone) return std::nullopt;
    offset = zoned_abbreviation_offset(*zone, l, *local);
    if (!offset) return std::nullopt;
  }
  return std::string(p) + format_utc_offset(*offset);
}

// Steps 5 and 6: an offset written after the time, with or without a sign.
// Nothing when none stands there; an empty string when one is malformed.
std::optional<std::string> normalise_offset(std::string_view w) {
  for (std::size_t i = w.size(); i-- > 8;) {
    if (w[i] != '+' && w[i] != '-') continue;
    if (w.substr(0, i).find(':') == std::string_view::npos || i + 1 >= w.size()) continue;
    if (!is_digit(w[i - 1]) && w[i - 1] != ' ') continue;
    const std::string_view o = w.substr(i + 1);
    if (o.find_first_not_of("0123456789:") != std::string_view::npos) continue;
    auto normal = normalised_offset(o, w[i]);
    if (!normal) return std::string();
    return std::string(w.substr(0, trim_end_ascii_space(w.substr(0, i)))) + *normal;
  }
  std::size_t j = std::string_view::npos;
  for (std::size_t k = w.size(); k-- > 0;) {
    if (is_space(w[k])) {
      j = k;
      break;
    }
  }
  if (j == std::string_view::npos || j < 8 || w.substr(0, j).find(':') == std::string_view::npos) return std::nullopt;
  const std::string_view token = w.substr(j + 1);
  if (token.empty() || token.find_first_not_of("0123456789:") != std::string_view::npos) return std::nullopt;
  if (std::count(token.begin(), token.end(), ':') > 1) return std::nullopt;
  auto normal = normalised_offset(token, '+');
  if (!normal) return std::string();
  return std::string(w.substr(0, trim_end_ascii_space(w.substr(0, j)))) + *normal;
}

// Step 8: years of five or more digits, and signed years.
std::optional<PathDatetime> large_year(std::string_view w) {
  const std::size_t s = !w.empty() && (w[0] == '+' || w[0] == '-') ? 1 : 0;
  const std::size_t dash = w.find('-', s);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::size_t k = dash - s;
  if (!(k >= 5 || (s == 1 && k >= 1))) return std::nullopt;
  for (std::size_t i = s; i < dash; ++i) {
    if (!is_digit(w[i])) return std::nullopt;
  }
  if (w.find_first_of(" T") == std::string_view::npos) {
    auto d = parse_date_text(w);
    if (!d) return std::nullopt;
    return PathDatetime{format_date_text(*d), DatetimeKind::Date};
  }
  auto suffix = offset_suffix_position(w);
  const std::string_view before = w.substr(0, suffix.value_or(w.size()));
  auto ts = read_timestamp_text(before);
  if (!ts) return std::nullopt;
  if (suffix) {
    if (!parse_timestamp_tz_micros(before, *parse_utc_offset(w.substr(*suffix)))) return std::nullopt;
    return PathDatetime{format_timestamp_text(ts->date, ts->micros) + std::string(w.substr(*suffix)),
                        DatetimeKind::TimestampTz};
  }
  if (!timestamp_in_range(ts->date, ts->micros)) return std::nullopt;
  return PathDatetime{format_timestamp_text(ts->date, ts->micros), DatetimeKind::Timestamp};
}

}  // namespace

std::expected<PathDatetime, Error> recognize_datetime(std::string_view input) {
  const std::string_view trimmed = sql::trim_unicode_whitespace(input);
  const std::string_view s = trimmed.empty() ? std::string_view() : input.substr(static_cast<std::size_t>(trimmed.data() - input.data()));
  auto not_recognized = [&] {
    return std::unexpected(Error::make(ErrorCode::DatetimeFormatNotRecognized, "\"" + std::string(s) + "\""));
  };
  std::string w(s);
  if (s.starts_with('-')) {
    const std::string_view r = s.substr(1);
    const std::size_t p = r.find('-');
    if (p != std::string_view::npos && p >= 1) {
      if (auto y = read_int32(r.substr(0, p))) {
        char buf[16];
        const int n = *y >= 2 ? std::snprintf(buf, sizeof buf, "-%d", *y - 1) : std::snprintf(buf, sizeof buf, "%04d", 1 - *y);
        w = std::string(buf, static_cast<std::size_t>(n)) + std::string(r.substr(p));
      }
    }
  }
  w = std::string(sql::trim_unicode_whitespace(w));
  if (!w.empty()) {
    if (auto replaced = replace_abbreviation(w)) {
      w = std::move(*replaced);
    } else if (auto normal = normalise_offset(w)) {
      if (normal->empty()) return not_recognized();
      w = std::move(*normal);
    }
  }
  for (const Form& form : kForms) {
    auto fields = read_form(w, form.format);
    if (!fields) continue;
    std::string c = render(*fields, form.kind);
    if (accepted(c, form.kind)) return PathDatetime{std::move(c), form.kind};
  }
  if (auto value = large_year(w)) return *value;
  return not_recognized();
}

}  // namespace roz::jsonpath
