#include "sql-json-path/datetime/zone_offsets.h"

namespace roz::jsonpath {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::int64_t fold_year(std::int64_t year) { return year >= 9001 ? 9200 + year % 400 : year; }

// Seconds since the epoch of a civil time taken as UTC.
std::int64_t civil_as_utc_seconds(const cctz::civil_second& c) {
  return (c - cctz::civil_second(1970, 1, 1, 0, 0, 0));
}

// 1 or 2 digits.
std::optional<int> small_number(std::string_view s, std::size_t& pos, int max_digits) {
  int v = 0, n = 0;
  while (pos < s.size() && n < max_digits && is_digit(s[pos])) {
    v = v * 10 + (s[pos++] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<cctz::time_zone> zone_rules(const sql::TimeZone& zone) {
  if (zone.is_fixed()) return std::nullopt;
  cctz::time_zone tz;
  if (!cctz::load_time_zone(zone.name(), &tz)) return std::nullopt;
  return tz;
}

std::int32_t civil_offset(const cctz::time_zone& zone, const cctz::civil_second& civil) {
  const auto lookup = zone.lookup(civil);
  const auto instant = lookup.kind == cctz::time_zone::civil_lookup::REPEATED ? lookup.post : lookup.pre;
  return static_cast<std::int32_t>(civil_as_utc_seconds(civil) - instant.time_since_epoch().count());
}

cctz::civil_second to_civil_datetime(const DateParts& date, std::int64_t micros) {
  const std::int64_t seconds = micros / kMicrosPerSecond;
  return cctz::civil_second(fold_year(date.year), date.month, date.day, seconds / 3600, seconds / 60 % 60,
                            seconds % 60);
}

std::int32_t zone_offset_at(const sql::TimeZone& zone, const DateParts& date, std::int64_t micros) {
  auto rules = zone_rules(zone);
  if (!rules) return zone.offset_at(0);
  return civil_offset(*rules, to_civil_datetime(date, micros));
}

std::optional<std::int64_t> local_to_utc_micros(std::string_view text, const sql::TimeZone& zone) {
  auto ts = read_timestamp_text(text);
  if (!ts || !timestamp_in_range(ts->date, ts->micros)) return std::nullopt;
  const std::int64_t local = days_since_2000(ts->date) * kMicrosPerDay + ts->micros;
  const std::int64_t utc = local - static_cast<std::int64_t>(zone_offset_at(zone, ts->date, ts->micros)) * kMicrosPerSecond;
  if (!instant_in_range(utc)) return std::nullopt;
  return utc;
}

std::optional<LocalTime> utc_to_zone_local(std::int64_t instant, const sql::TimeZone& zone) {
  std::int32_t offset = zone.offset_at(0);
  if (auto rules = zone_rules(zone)) {
    const std::int64_t unix_micros = instant + kUnixSecondsAt2000 * kMicrosPerSecond;
    std::int64_t unix_seconds = sql::floor_div(unix_micros, kMicrosPerSecond);
    if (!sql::in_zone_range(unix_micros)) {
      auto parts = civil_from_micros(instant);
      if (!parts) return std::nullopt;
      unix_seconds = civil_as_utc_seconds(to_civil_datetime(parts->date, parts->micros));
    }
    const auto tp = std::chrono::time_point_cast<cctz::seconds>(std::chrono::system_clock::from_time_t(0)) +
                    cctz::seconds(unix_seconds);
    offset = static_cast<std::int32_t>(rules->lookup(tp).offset);
  }
  auto local = civil_from_micros(instant + static_cast<std::int64_t>(offset) * kMicrosPerSecond);
  if (!local) return std::nullopt;
  return LocalTime{*local, offset};
}

std::optional<TimestampParts> read_iso_datetime(std::string_view text) {
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = read_iso_date(text.substr(0, t));
  auto time = read_iso_time(text.substr(t + 1));
  if (!date || !time) return std::nullopt;
  return TimestampParts{*date, *time};
}

std::optional<DateParts> read_iso_date(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const std::size_t start = pos;
  std::int64_t year = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    year = year * 10 + (text[pos++] - '0');
    if (year > 9999) return std::nullopt;
  }
  if (pos - start < 4 || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto month = small_number(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto day = small_number(text, pos, 2);
  if (!day || pos != text.size()) return std::nullopt;
  if (negative) year = -year;
  if (*month < 1 || *month > 12 || *day < 1 || *day > static_cast<int>(sql::days_in_month(year, static_cast<unsigned>(*month)))) {
    return std::nullopt;
  }
  return DateParts{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
}

std::optional<std::int64_t> read_iso_time(std::string_view text) {
  auto nanos = parse_time_text(text);
  if (!nanos || *nanos >= 86'400LL * 1'000'000'000) return std::nullopt;
  return *nanos / 1000;
}

std::optional<std::string> zone_offset_text(const sql::TimeZone& zone, const sql::CivilDate& current_date,
                                            std::string_view local_text) {
  std::optional<TimestampParts> local = read_timestamp_text(local_text);
  if (!local) {
    if (auto d = parse_date_text(local_text)) local = TimestampParts{*d, 0};
  }
  if (!local) local = read_iso_datetime(local_text);
  if (!local) {
    if (auto d = read_iso_date(local_text)) local = TimestampParts{*d, 0};
  }
  if (!local) {
    if (auto t = read_iso_time(local_text)) {
      local = TimestampParts{{static_cast<std::int32_t>(current_date.year), static_cast<std::uint8_t>(current_date.month),
                              static_cast<std::uint8_t>(current_date.day)},
                             *t};
    }
  }
  if (!local) return std::nullopt;
  return format_utc_offset(zone_offset_at(zone, local->date, local->micros));
}

std::optional<std::string> date_to_timestamp_tz(std::string_view date_text, const sql::TimeZone& zone,
                                                std::string_view offset_text) {
  auto date = parse_date_text(date_text);
  if (!date || !timestamp_in_range(*date, 0)) return std::nullopt;
  const std::int64_t midnight = days_since_2000(*date) * kMicrosPerDay;
  if (!instant_in_range(midnight - static_cast<std::int64_t>(zone_offset_at(zone, *date, 0)) * kMicrosPerSecond)) {
    return std::nullopt;
  }
  return std::string(date_text) + "T00:00:00" + std::string(offset_text);
}

std::string append_offset_text(std::string_view time_text, std::string_view offset_text) {
  return std::string(time_text) + std::string(offset_text);
}

std::optional<std::string> timestamp_to_timestamp_tz(std::string_view text, const sql::TimeZone& zone,
                                                     std::string_view offset_text) {
  if (!local_to_utc_micros(text, zone)) return std::nullopt;
  return std::string(text) + std::string(offset_text);
}

std::optional<LocalTime> timestamp_tz_to_local(std::string_view text, const sql::TimeZone& zone) {
  auto suffix = offset_suffix_position(text);
  if (!suffix) return std::nullopt;
  auto utc = parse_timestamp_tz_micros(text.substr(0, *suffix), *parse_utc_offset(text.substr(*suffix)));
  if (!utc) return std::nullopt;
  return utc_to_zone_local(*utc, zone);
}

std::string time_tz_in_zone_text(std::int64_t micros, std::int32_t offset) {
  return format_time_text(micros) + format_utc_offset(offset);
}

std::expected<void, Error> require_zone_usage(bool allowed, DatetimeKind target) {
  if (allowed) return {};
  return std::unexpected(
      Error::make(ErrorCode::TimeZoneUsageRequired, "timestamptz", std::string(datetime_kind_name(target))));
}

}  // namespace roz::jsonpath
