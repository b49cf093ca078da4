#include "sql/datetime/strftime.h"

#include <charconv>
#include <cmath>

#include "platform/fatal.h"
#include "sql/datetime/civil.h"
#include "sql/datetime/date_time_text.h"
#include "sql/datetime/time_zone.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

constexpr std::string_view kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};

// Zero-padded to `width`, with a leading '-' for negatives.
void pad(std::int64_t v, int width, std::string& out, char fill = '0') {
  char buf[24];
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char* end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
  const int len = static_cast<int>(end - buf);
  if (v < 0) out.push_back('-');
  if (len < width) out.append(static_cast<std::size_t>(width - len), fill);
  out.append(buf, end);
}

struct Broken {
  CivilDate date;
  std::int64_t days;
  std::int64_t day_of_year;  // 0-based
  unsigned weekday;          // 0 Sunday
  unsigned hour, minute, second;
  std::uint32_t micros;
};

Broken break_down(std::int64_t local_micros) {
  Broken b{};
  b.days = floor_div(local_micros, kMicrosPerDay);
  const std::int64_t rest = floor_mod(local_micros, kMicrosPerDay);
  b.date = civil_from_days(b.days);
  b.day_of_year = b.days - days_from_civil(b.date.year, 1, 1);
  b.weekday = weekday_from_days(b.days);
  const TimeOfDay t = split_time_of_day(rest);
  b.hour = t.hours;
  b.minute = t.minutes;
  b.second = t.seconds;
  b.micros = t.micros;
  return b;
}

// The ISO-8601 week-numbering year and week.
std::pair<std::int64_t, std::int64_t> iso_week(const Broken& b) {
  const std::int64_t isodow = b.weekday == 0 ? 7 : b.weekday;
  const std::int64_t thursday = b.days - (isodow - 1) + 3;
  const std::int64_t year = civil_from_days(thursday).year;
  return {year, (thursday - days_from_civil(year, 1, 1)) / 7 + 1};
}

void offset_text(std::int32_t offset, bool colon, std::string& out) {
  const std::int32_t magnitude = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  pad(magnitude / 3600, 2, out);
  if (colon) out.push_back(':');
  pad(magnitude / 60 % 60, 2, out);
  if (magnitude % 60 != 0) {
    if (colon) out.push_back(':');
    pad(magnitude % 60, 2, out);
  }
}

}  // namespace

std::expected<std::string, std::string> format_civil(std::string_view format, const CivilMoment& m) {
  const Broken b = break_down(m.local_micros);
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == format.size()) return std::unexpected(std::string("incomplete conversion at the end of the format"));
    const char k = format[++i];
    switch (k) {
      case 'Y': pad(b.date.year, 4, out); break;
      case 'C': pad(floor_div(b.date.year, 100), 2, out); break;
      case 'y': pad(floor_mod(b.date.year, 100), 2, out); break;
      case 'G': pad(iso_week(b).first, 4, out); break;
      case 'g': pad(floor_mod(iso_week(b).first, 100), 2, out); break;
      case 'm': pad(b.date.month, 2, out); break;
      case 'B': out += kMonthNames[b.date.month - 1]; break;
      case 'b':
      case 'h': out += kMonthNames[b.date.month - 1].substr(0, 3); break;
      case 'd': pad(b.date.day, 2, out); break;
      case 'e': pad(b.date.day, 2, out, ' '); break;
      case 'j': pad(b.day_of_year + 1, 3, out); break;
      case 'A': out += kDayNames[b.weekday]; break;
      case 'a': out += kDayNames[b.weekday].substr(0, 3); break;
      case 'u': pad(b.weekday == 0 ? 7 : b.weekday, 1, out); break;
      case 'w': pad(b.weekday, 1, out); break;
      case 'U': pad((b.day_of_year + 7 - b.weekday) / 7, 2, out); break;
      case 'W': pad((b.day_of_year + 7 - (b.weekday + 6) % 7) / 7, 2, out); break;
      case 'V': pad(iso_week(b).second, 2, out); break;
      case 'H': pad(b.hour, 2, out); break;
      case 'k': pad(b.hour, 2, out, ' '); break;
      case 'I': pad(b.hour % 12 == 0 ? 12 : b.hour % 12, 2, out); break;
      case 'l': pad(b.hour % 12 == 0 ? 12 : b.hour % 12, 2, out, ' '); break;
      case 'p': out += b.hour < 12 ? "AM" : "PM"; break;
      case 'M': pad(b.minute, 2, out); break;
      case 'S': pad(b.second, 2, out); break;
      case '.': {
        if (i + 2 >= format.size() || format[i + 1] < '1' || format[i + 1] > '9' || format[i + 2] != 'f') {
          return std::unexpected(std::string("'%.' must be followed by a digit 1-9 and 'f'"));
        }
        const int digits = format[i + 1] - '0';
        i += 2;
        std::string fraction;
        pad(static_cast<std::int64_t>(b.micros) * 1000, 9, fraction);
        out.push_back('.');
        out.append(fraction, 0, static_cast<std::size_t>(digits));
        break;
      }
      case 'z': offset_text(m.offset, false, out); break;
      case ':':
        if (i + 1 >= format.size() || format[i + 1] != 'z') {
          return std::unexpected(std::string("'%:' must be followed by 'z'"));
        }
        ++i;
        offset_text(m.offset, true, out);
        break;
      case 'Z': out += m.abbreviation; break;
      case 'F':
        pad(b.date.year, 4, out);
        out.push_back('-');
        pad(b.date.month, 2, out);
        out.push_back('-');
        pad(b.date.day, 2, out);
        break;
      case 'T':
      case 'R':
        pad(b.hour, 2, out);
        out.push_back(':');
        pad(b.minute, 2, out);
        if (k == 'T') {
          out.push_back(':');
          pad(b.second, 2, out);
        }
        break;
      case 'D':
        pad(b.date.month, 2, out);
        out.push_back('/');
        pad(b.date.day, 2, out);
        out.push_back('/');
        pad(floor_mod(b.date.year, 100), 2, out);
        break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '%': out.push_back('%'); break;
      default: return std::unexpected("unknown conversion '%" + std::string(1, k) + "'");
    }
  }
  return out;
}

std::expected<std::string, SqlError> strftime_value(std::string_view format, const Value& value) {
  std::int64_t t = 0;
  switch (value.kind()) {
    case ValueKind::Timestamp: t = value.as_timestamp(); break;
    case ValueKind::Time: t = value.as_time(); break;
    case ValueKind::Date: {
      auto ts = date_to_timestamp(value.as_date());
      if (!ts) return std::unexpected(ts.error());
      t = *ts;
      break;
    }
    default: return std::unexpected(SqlError::type_mismatch("temporal type", value.data_type().to_string()));
  }
  if (!in_zone_range(t)) return std::unexpected(SqlError::invalid_value("ts: " + zone_range_message(t)));
  const std::int64_t day = floor_div(t, kMicrosPerDay);
  const std::int64_t rest = floor_mod(t, kMicrosPerDay);
  std::string rewritten;
  rewritten.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      rewritten.push_back(format[i]);
      continue;
    }
    const char k = format[++i];
    if (k == 'J') {
      // The Julian day exactly as JULIANDAY computes it, shortest digits.
      const double jd = static_cast<double>(day) + 2'440'587.5 + static_cast<double>(rest) / 86'400'000'000.0;
      char buf[64];
      char* end = std::to_chars(buf, buf + sizeof buf, jd, std::chars_format::fixed).ptr;
      rewritten.append(buf, end);
    } else if (k == 'f') {
      pad(rest % kMicrosPerSecond, 6, rewritten);
    } else if (k == 's') {
      pad(t / kMicrosPerSecond, 1, rewritten);
    } else {
      rewritten.push_back('%');
      rewritten.push_back(k);
    }
  }
  auto text = format_civil(rewritten, CivilMoment{t, 0, "UTC"});
  if (!text) {
    return std::unexpected(
        SqlError::invalid_value("strftime: invalid format '" + std::string(format) + "': " + text.error()));
  }
  return std::move(*text);
}

std::expected<std::string, SqlError> format_timestamp_in_zone(std::int64_t t, std::string_view zone_text) {
  if (t == kTimestampPositiveInfinity) return std::string("infinity");
  if (t == kTimestampNegativeInfinity) return std::string("-infinity");
  auto zone = resolve_time_zone(zone_text);
  if (!zone) return std::unexpected(zone.error());
  if (!in_zone_range(t)) {
    return std::unexpected(SqlError::invalid_timestamp_literal(std::to_string(t) + ": " + zone_range_message(t)));
  }
  const auto details = zone->details_at(floor_div(t, kMicrosPerSecond));
  const CivilMoment moment{t + static_cast<std::int64_t>(details.offset) * kMicrosPerSecond, details.offset,
                           details.abbreviation};
  const bool fraction = floor_mod(t, kMicrosPerSecond) != 0;
  auto text = format_civil(fraction ? "%Y-%m-%d %H:%M:%S%.6f%:z" : "%Y-%m-%d %H:%M:%S%:z", moment);
  platform::check(text.has_value(), "format_timestamp_in_zone: the fixed formats are valid");
  return std::move(*text);
}

}  // namespace roz::sql
