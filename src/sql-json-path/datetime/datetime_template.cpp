#include "sql-json-path/datetime/datetime_template.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "sql-json-path/datetime/datetime_text.h"
#include "sql/datetime/civil.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::jsonpath {
namespace {

enum class Code : std::uint8_t {
  Year4, Year3, Year2, Year1, Month, MonthName, MonthAbbrev, RomanMonth, Day, Weekday,
  Skip1, Skip2, Skip3, Hour12, Hour24, Minute, Second, SecondsOfDay, Millis, Micros, Fraction,
  Am, Pm, Ad, Bc, TzHours, TzMinutes, TzOffset, JulianDay,
};

enum class Class : std::uint8_t { Date, Time, Zone };

struct Directive {
  std::string_view name;
  Code code;
  std::string_view field;  // the name in error 24
  int width = 0;           // digits; bytes for the meridiem and era directives
};

// Search order: the first name that prefixes the template wins, so longer
// names come before their prefixes.
constexpr std::array<Directive, 106> kDirectives = {{
    {"FF1", Code::Fraction, "field", 1}, {"FF2", Code::Fraction, "field", 2}, {"FF3", Code::Fraction, "field", 3},
    {"FF4", Code::Fraction, "field", 4}, {"FF5", Code::Fraction, "field", 5}, {"FF6", Code::Fraction, "field", 6},
    {"ff1", Code::Fraction, "field", 1}, {"ff2", Code::Fraction, "field", 2}, {"ff3", Code::Fraction, "field", 3},
    {"ff4", Code::Fraction, "field", 4}, {"ff5", Code::Fraction, "field", 5}, {"ff6", Code::Fraction, "field", 6},
    {"IYYY", Code::Year4, "IYYY", 4}, {"IYY", Code::Year3, "YYY", 3}, {"IY", Code::Year2, "YY", 2},
    {"iyyy", Code::Year4, "IYYY", 4}, {"iyy", Code::Year3, "YYY", 3}, {"iy", Code::Year2, "YY", 2},
    {"RRRR", Code::Year4, "RRRR", 4}, {"rrrr", Code::Year4, "RRRR", 4},
    {"YYYY", Code::Year4, "YYYY", 4}, {"YYY", Code::Year3, "YYY", 3}, {"YY", Code::Year2, "YY", 2},
    {"yyyy", Code::Year4, "YYYY", 4}, {"yyy", Code::Year3, "YYY", 3}, {"yy", Code::Year2, "YY", 2},
    {"RR", Code::Year2, "YY", 2}, {"rr", Code::Year2, "YY", 2},
    {"MONTH", Code::MonthName, "", 0}, {"Month", Code::MonthName, "", 0}, {"month", Code::MonthName, "", 0},
    {"MON", Code::MonthAbbrev, "", 0}, {"Mon", Code::MonthAbbrev, "", 0}, {"mon", Code::MonthAbbrev, "", 0},
    {"RM", Code::RomanMonth, "", 0}, {"rm", Code::RomanMonth, "", 0},
    {"MM", Code::Month, "MM", 2}, {"MI", Code::Minute, "MI", 2}, {"mm", Code::Month, "MM", 2},
    {"mi", Code::Minute, "MI", 2},
    {"IDDD", Code::Skip3, "field", 3}, {"DDD", Code::Skip3, "field", 3}, {"iddd", Code::Skip3, "field", 3},
    {"ddd", Code::Skip3, "field", 3},
    {"DAY", Code::Weekday, "", 0}, {"Day", Code::Weekday, "", 0}, {"day", Code::Weekday, "", 0},
    {"DY", Code::Weekday, "", 0}, {"Dy", Code::Weekday, "", 0}, {"dy", Code::Weekday, "", 0},
    {"DD", Code::Day, "DD", 2}, {"ID", Code::Skip1, "field", 1}, {"dd", Code::Day, "DD", 2},
    {"id", Code::Skip1, "field", 1},
    {"IW", Code::Skip2, "field", 2}, {"WW", Code::Skip2, "field", 2}, {"CC", Code::Skip2, "field", 2},
    {"iw", Code::Skip2, "field", 2}, {"ww", Code::Skip2, "field", 2}, {"cc", Code::Skip2, "field", 2},
    {"HH24", Code::Hour24, "HH24", 2}, {"HH12", Code::Hour12, "HH", 2}, {"HH", Code::Hour12, "HH", 2},
    {"hh24", Code::Hour24, "HH24", 2}, {"hh12", Code::Hour12, "HH", 2}, {"hh", Code::Hour12, "HH", 2},
    {"SSSSS", Code::SecondsOfDay, "field", 5}, {"SSSS", Code::SecondsOfDay, "field", 5},
    {"sssss", Code::SecondsOfDay, "field", 5}, {"ssss", Code::SecondsOfDay, "field", 5},
    {"MS", Code::Millis, "field", 3}, {"US", Code::Micros, "field", 6}, {"SS", Code::Second, "SS", 2},
    {"ms", Code::Millis, "field", 3}, {"us", Code::Micros, "field", 6}, {"ss", Code::Second, "SS", 2},
    {"TZH", Code::TzHours, "", 0}, {"TZM", Code::TzMinutes, "", 0}, {"OF", Code::TzOffset, "field", 0},
    {"TZ", Code::TzOffset, "field", 0}, {"tzh", Code::TzHours, "", 0}, {"tzm", Code::TzMinutes, "", 0},
    {"of", Code::TzOffset, "field", 0}, {"tz", Code::TzOffset, "field", 0},
    {"A.M.", Code::Am, "", 4}, {"P.M.", Code::Pm, "", 4}, {"a.m.", Code::Am, "", 4}, {"p.m.", Code::Pm, "", 4},
    {"AM", Code::Am, "", 2}, {"PM", Code::Pm, "", 2}, {"am", Code::Am, "", 2}, {"pm", Code::Pm, "", 2},
    {"A.D.", Code::Ad, "", 4}, {"B.C.", Code::Bc, "", 4}, {"a.d.", Code::Ad, "", 4}, {"b.c.", Code::Bc, "", 4},
    {"AD", Code::Ad, "", 2}, {"BC", Code::Bc, "", 2}, {"ad", Code::Ad, "", 2}, {"bc", Code::Bc, "", 2},
    {"D", Code::Skip1, "field", 1}, {"Q", Code::Skip2, "field", 2}, {"W", Code::Skip2, "field", 2},
    {"Y", Code::Year1, "Y", 1}, {"I", Code::Year1, "Y", 1}, {"J", Code::JulianDay, "", 0},
}};

Class class_of(Code c) {
  switch (c) {
    case Code::Hour12: case Code::Hour24: case Code::Minute: case Code::Second: case Code::Millis:
    case Code::Micros: case Code::Fraction: case Code::SecondsOfDay: case Code::Am: case Code::Pm:
      return Class::Time;
    case Code::TzHours: case Code::TzMinutes: case Code::TzOffset: return Class::Zone;
    default: return Class::Date;
  }
}

struct Token {
  enum class Kind : std::uint8_t { Directive, Separator, Literal };
  Kind kind = Kind::Directive;
  const Directive* directive = nullptr;
  std::string text;  // the separator or the literal
};

bool is_separator(char c) {
  return c == ' ' || c == '\'' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == ';';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> invalid_input(std::string description) {
  return std::unexpected(Error::make(ErrorCode::InvalidDatetimeInput, std::move(description)));
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The first n bytes, widened so that no character is cut.
std::string_view whole_characters(std::string_view s, std::size_t n) {
  n = std::min(n, s.size());
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return s.substr(0, n);
}

bool ends_inside_character(std::string_view s, std::size_t n) {
  return n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80;
}

std::expected<std::vector<Token>, Error> compile(std::string_view t) {
  auto template_error = [](const char* what) {
    return std::unexpected(Error::make(ErrorCode::InvalidDatetimeTemplate, what));
  };
  if (t.empty()) return template_error("template has no date or time fields");
  std::vector<Token> out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const char c = t[pos];
    if (is_separator(c)) {
      out.push_back(Token{Token::Kind::Separator, nullptr, std::string(1, c)});
      ++pos;
      continue;
    }
    if (c == '"') {
      std::string literal;
      std::size_t q = pos + 1;
      while (q < t.size() && t[q] != '"') {
        if (t[q] == '\\' && q + 1 < t.size()) ++q;
        literal += t[q++];
      }
      if (q >= t.size()) return template_error("unterminated literal");
      out.push_back(Token{Token::Kind::Literal, nullptr, std::move(literal)});
      pos = q + 1;
      continue;
    }
    if (t.size() - pos >= 2) {
      const std::string_view two = t.substr(pos, 2);
      if (two == "FM" || two == "fm" || two == "FX" || two == "fx") pos += 2;
    }
    if (pos >= t.size()) {
      return std::unexpected(Error::make(ErrorCode::InvalidFormatSeparator, quoted("?")));
    }
    if (t.size() - pos >= 2) {
      const std::string_view two = t.substr(pos, 2);
      if (two == "SP" || two == "sp" || two == "TM" || two == "tm") {
        return std::unexpected(Error::make(ErrorCode::UnsupportedTemplateDirective, std::string(two)));
      }
    }
    const Directive* found = nullptr;
    for (const Directive& d : kDirectives) {
      if (t.substr(pos).starts_with(d.name)) {
        found = &d;
        break;
      }
    }
    if (!found) {
      return std::unexpected(
          Error::make(ErrorCode::InvalidFormatSeparator, quoted(whole_characters(t.substr(pos), 1))));
    }
    pos += found->name.size();
    if (t.substr(pos).starts_with("TH") || t.substr(pos).starts_with("th")) pos += 2;
    out.push_back(Token{Token::Kind::Directive, found, {}});
  }
  return out;
}

struct Collected {
  std::optional<std::int32_t> year;
  bool bc = false;
  std::optional<int> month, day, hour, minute, second;
  enum class Meridiem : std::uint8_t { None, Am, Pm } meridiem = Meridiem::None;
  std::int64_t micros = 0;
  std::int32_t offset = 0;
  bool offset_given = false;
  // The sign TZH read: an offset of -00 hours keeps it for the minutes.
  bool offset_negative = false;
};

struct Reader {
  std::string_view in;

  // Up to `width` digits: a field may be written shorter when a
  // non-digit or the end of the input follows it ("2024-1-2").
  std::expected<std::int64_t, Error> number(int width, std::string_view name, int* digits = nullptr) {
    const auto w = static_cast<std::size_t>(width);
    if (in.empty()) return std::unexpected(Error::make(ErrorCode::InputTooShort));
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < w && n < in.size() && is_digit(in[n])) v = v * 10 + (in[n++] - '0');
    if (n == 0) {
      return std::unexpected(Error::make(ErrorCode::InvalidFieldValue, quoted(whole_characters(in, w)), quoted(name)));
    }
    in.remove_prefix(n);
    if (digits != nullptr) *digits = static_cast<int>(n);
    return v;
  }

  bool take_prefix_ci(std::string_view word) {
    if (in.size() < word.size() || !sql::equals_ignoring_ascii_case(in.substr(0, word.size()), word)) return false;
    in.remove_prefix(word.size());
    return true;
  }
};

constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march", "april", "may", "june",
                                                      "july", "august", "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {"monday", "tuesday", "wednesday", "thursday", "friday",
                                                       "saturday", "sunday"};

std::expected<void, Error> apply(const Directive& d, Reader& r, Collected& f) {
  switch (d.code) {
    case Code::Year4: case Code::Year3: case Code::Year2: case Code::Year1: {
      auto n = r.number(d.width, d.field);
      if (!n) return std::unexpected(n.error());
      const std::int64_t base = d.code == Code::Year4 ? 0 : (d.code == Code::Year1 ? 2020 : 2000);
      f.year = static_cast<std::int32_t>(base + *n);
      return {};
    }
    case Code::Month: case Code::Day: case Code::Hour12: case Code::Hour24: case Code::Minute: case Code::Second: {
      auto n = r.number(d.width, d.field);
      if (!n) return std::unexpected(n.error());
      const int v = static_cast<int>(*n);
      if (d.code == Code::Month) f.month = v;
      else if (d.code == Code::Day) f.day = v;
      else if (d.code == Code::Minute) f.minute = v;
      else if (d.code == Code::Second) f.second = v;
      else f.hour = v;
      return {};
    }
    case Code::Skip1: case Code::Skip2: case Code::Skip3: {
      auto n = r.number(d.width, d.field);
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case Code::SecondsOfDay: {
      auto n = r.number(d.width, d.field);
      if (!n) return std::unexpected(n.error());
      f.hour = static_cast<int>(*n / 3600);
      f.minute = static_cast<int>(*n % 3600 / 60);
      f.second = static_cast<int>(*n % 60);
      return {};
    }
    case Code::Millis: case Code::Micros: case Code::Fraction: {
      int digits = 0;
      auto n = r.number(d.width, d.field, &digits);
      if (!n) return std::unexpected(n.error());
      std::int64_t scale = 1;
      for (int i = digits; i < 6; ++i) scale *= 10;
      f.micros = *n * scale;
      return {};
    }
    case Code::MonthName:
      for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (r.take_prefix_ci(kMonths[i])) {
          f.month = static_cast<int>(i) + 1;
          return {};
        }
      }
      return invalid_input("unknown month: " + std::string(whole_characters(r.in, 10)));
    case Code::MonthAbbrev: {
      if (r.in.size() < 3 || ends_inside_character(r.in, 3)) return invalid_input("expected month name");
      for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (sql::equals_ignoring_ascii_case(r.in.substr(0, 3), kMonths[i].substr(0, 3))) {
          f.month = static_cast<int>(i) + 1;
          r.in.remove_prefix(3);
          return {};
        }
      }
      return invalid_input("unknown month: " + std::string(r.in.substr(0, 3)));
    }
    case Code::RomanMonth: {
      static constexpr std::array<std::pair<std::string_view, int>, 12> kRoman = {{
          {"XII", 12}, {"XI", 11}, {"X", 10}, {"IX", 9}, {"VIII", 8}, {"VII", 7},
          {"VI", 6}, {"V", 5}, {"IV", 4}, {"III", 3}, {"II", 2}, {"I", 1},
      }};
      for (const auto& [numeral, month] : kRoman) {
        if (r.take_prefix_ci(numeral)) {
          f.month = month;
          return {};
        }
      }
      return invalid_input("invalid roman month");
    }
    case Code::Weekday:
      for (std::string_view day : kWeekdays) {
        if (r.take_prefix_ci(day)) return {};
      }
      for (std::string_view day : kWeekdays) {
        if (r.take_prefix_ci(day.substr(0, 3))) return {};
      }
      return invalid_input("unknown weekday");
    case Code::Am: case Code::Pm: {
      const auto w = static_cast<std::size_t>(d.width);
      if (r.in.size() < w || ends_inside_character(r.in, w)) {
        return invalid_input(d.code == Code::Am ? "expected AM marker" : "expected PM marker");
      }
      r.in.remove_prefix(w);
      f.meridiem = d.code == Code::Am ? Collected::Meridiem::Am : Collected::Meridiem::Pm;
      return {};
    }
    case Code::Ad: case Code::Bc: {
      const auto w = static_cast<std::size_t>(d.width);
      r.in.remove_prefix(r.in.size() < w || ends_inside_character(r.in, w) ? r.in.size() : w);
      f.bc = d.code == Code::Bc;
      return {};
    }
    case Code::TzHours: {
      auto too_short = [] { return std::unexpected(Error::make(ErrorCode::InputTooShort)); };
      if (r.in.empty()) return too_short();
      int sign = 1;
      if (r.in[0] == '+' || r.in[0] == '-') {
        sign = r.in[0] == '-' ? -1 : 1;
        r.in.remove_prefix(1);
      }
      if (r.in.empty() || !is_digit(r.in[0])) return too_short();
      int hours = r.in[0] - '0';
      r.in.remove_prefix(1);
      if (!r.in.empty() && is_digit(r.in[0])) {
        hours = hours * 10 + (r.in[0] - '0');
        r.in.remove_prefix(1);
      }
      const std::int32_t minutes = f.offset_given ? static_cast<std::int32_t>(sql::floor_mod(f.offset, 3600) / 60) : 0;
      f.offset = sign * (hours * 3600 + minutes * 60);
      f.offset_given = true;
      f.offset_negative = sign < 0;
      return {};
    }
    case Code::TzMinutes: {
      if (r.in.empty() || !is_digit(r.in[0])) return std::unexpected(Error::make(ErrorCode::InputTooShort));
      int minutes = r.in[0] - '0';
      r.in.remove_prefix(1);
      if (!r.in.empty() && is_digit(r.in[0])) {
        minutes = minutes * 10 + (r.in[0] - '0');
        r.in.remove_prefix(1);
      }
      const int sign = f.offset < 0 || f.offset_negative ? -1 : 1;
      const std::int32_t hours = (f.offset < 0 ? -f.offset : f.offset) / 3600;
      f.offset = sign * (hours * 3600 + minutes * 60);
      f.offset_given = true;
      return {};
    }
    case Code::TzOffset: {
      int sign = 1;
      if (!r.in.empty() && (r.in[0] == '-' || r.in[0] == '+')) {
        sign = r.in[0] == '-' ? -1 : 1;
        r.in.remove_prefix(1);
      }
      auto hours = r.number(2, "field");
      if (!hours) return std::unexpected(hours.error());
      std::int64_t minutes = 0;
      if (!r.in.empty() && r.in[0] == ':') {
        r.in.remove_prefix(1);
        auto m = r.number(2, "field");
        if (!m) return std::unexpected(m.error());
        minutes = *m;
      }
      f.offset = static_cast<std::int32_t>(sign * (*hours * 3600 + minutes * 60));
      f.offset_given = true;
      f.offset_negative = sign < 0;
      return {};
    }
    case Code::JulianDay: {
      std::size_t n = 0;
      while (n < r.in.size() && is_digit(r.in[n])) ++n;
      if (n == 0) return invalid_input("expected digits");
      r.in.remove_prefix(n);
      return {};
    }
  }
  return {};
}

std::string offset_text(const Collected& f) {
  const std::int32_t m = f.offset < 0 ? -f.offset : f.offset;
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", f.offset_given && f.offset < 0 ? '-' : '+', m / 3600,
                              m / 60 % 60);
  return std::string(buf, static_cast<std::size_t>(n));
}

constexpr const char* kOutOfRange = "field value out of range";

}  // namespace

std::expected<PathDatetime, Error> parse_datetime_template(std::string_view input, std::string_view template_text) {
  auto tokens = compile(template_text);
  if (!tokens) return std::unexpected(tokens.error());
  bool has_date = false, has_time = false, has_zone = false;
  for (const Token& t : *tokens) {
    if (t.kind != Token::Kind::Directive) continue;
    switch (class_of(t.directive->code)) {
      case Class::Date: has_date = true; break;
      case Class::Time: has_time = true; break;
      case Class::Zone: has_zone = true; break;
    }
  }
  DatetimeKind kind;
  if (has_date && has_time) {
    kind = has_zone ? DatetimeKind::TimestampTz : DatetimeKind::Timestamp;
  } else if (has_date) {
    if (has_zone) return std::unexpected(Error::make(ErrorCode::ZonedButNotTimed));
    kind = DatetimeKind::Date;
  } else if (has_time) {
    kind = has_zone ? DatetimeKind::TimeTz : DatetimeKind::Time;
  } else {
    return std::unexpected(Error::make(ErrorCode::InvalidDatetimeTemplate, "template has no date or time fields"));
  }

  const std::string_view trimmed = sql::trim_unicode_whitespace(input);
  Reader r{trimmed.empty() ? std::string_view() : input.substr(static_cast<std::size_t>(trimmed.data() - input.data()))};
  Collected f;
  for (const Token& t : *tokens) {
    switch (t.kind) {
      case Token::Kind::Separator:
        if (r.in.empty()) return std::unexpected(Error::make(ErrorCode::InputTooShort));
        if (r.in[0] != t.text[0]) return std::unexpected(Error::make(ErrorCode::UnmatchedFormatCharacter, quoted(t.text)));
        r.in.remove_prefix(1);
        break;
      case Token::Kind::Literal:
        if (!r.in.starts_with(t.text)) {
          return std::unexpected(
              Error::make(ErrorCode::UnmatchedFormatCharacter, quoted(whole_characters(t.text, 1))));
        }
        r.in.remove_prefix(t.text.size());
        break;
      case Token::Kind::Directive:
        if (auto applied = apply(*t.directive, r, f); !applied) return std::unexpected(applied.error());
        break;
    }
  }
  if (!r.in.empty()) return std::unexpected(Error::make(ErrorCode::TrailingCharacters));

  std::int64_t year = f.year.value_or(1970);
  if (f.bc) year = 1 - year;
  int hour;
  if (f.hour) {
    hour = *f.hour;
    if (f.meridiem == Collected::Meridiem::Am && hour == 12) hour = 0;
    if (f.meridiem == Collected::Meridiem::Pm && hour < 12) hour += 12;
  } else {
    hour = f.meridiem == Collected::Meridiem::Pm ? 12 : 0;
  }
  const int month = f.month.value_or(1), day = f.day.value_or(1);
  const int minute = f.minute.value_or(0), second = f.second.value_or(0);
  const bool date_ok = year >= -9999 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
                       day <= static_cast<int>(sql::days_in_month(year, static_cast<unsigned>(month)));
  const bool time_ok = hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
  const DateParts date{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(date_ok ? month : 1),
                       static_cast<std::uint8_t>(date_ok ? day : 1)};
  const std::int64_t micros = (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * kMicrosPerSecond + f.micros;
  switch (kind) {
    case DatetimeKind::Date:
      if (!date_ok) return invalid_input(std::string("date: ") + kOutOfRange);
      return PathDatetime{format_date_text(date), kind};
    case DatetimeKind::Time:
    case DatetimeKind::TimeTz:
      if (!time_ok) return invalid_input(std::string("time: ") + kOutOfRange);
      return PathDatetime{format_time_text(micros) + (kind == DatetimeKind::TimeTz ? offset_text(f) : ""), kind};
    case DatetimeKind::Timestamp:
    case DatetimeKind::TimestampTz:
      if (!date_ok || !time_ok) return invalid_input(std::string("timestamp: ") + kOutOfRange);
      return PathDatetime{format_timestamp_text(date, micros) + (kind == DatetimeKind::TimestampTz ? offset_text(f) : ""),
                          kind};
  }
  return invalid_input("unknown kind");
}

}  // namespace roz::jsonpath
