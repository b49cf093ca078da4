#include "sql-json-path/datetime/datetime_compare.h"

#include "sql-json-path/datetime/datetime_text.h"
#include "sql-json-path/datetime/zone_offsets.h"

namespace roz::jsonpath {
namespace {

bool has_zone(DatetimeKind k) { return k == DatetimeKind::TimeTz || k == DatetimeKind::TimestampTz; }
bool is_time(DatetimeKind k) { return k == DatetimeKind::Time || k == DatetimeKind::TimeTz; }

std::strong_ordering order_dates(const DateParts& a, const DateParts& b) {
  if (auto c = a.year <=> b.year; c != 0) return c;
  if (auto c = a.month <=> b.month; c != 0) return c;
  return a.day <=> b.day;
}

std::optional<std::strong_ordering> order_time_tz(const TimeUtcParts& a, const TimeUtcParts& b) {
  const std::int64_t ua = a.nanos - a.offset_nanos;
  const std::int64_t ub = b.nanos - b.offset_nanos;
  if (ua != ub) return ua <=> ub;
  return b.offset_nanos <=> a.offset_nanos;
}

std::optional<TimestampParts> as_timestamp(const PathDatetime& v) {
  if (v.kind == DatetimeKind::Date) {
    auto d = parse_date_text(v.text);
    if (!d) return std::nullopt;
    return TimestampParts{*d, 0};
  }
  return read_timestamp_text(v.text);
}

std::strong_ordering order_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

std::optional<__int128> datetime_to_instant(const PathDatetime& value, const sql::TimeZone& zone) {
  switch (value.kind) {
    case DatetimeKind::Date: {
      auto d = parse_date_text(value.text);
      if (!d) return std::nullopt;
      return static_cast<__int128>(days_since_2000(*d)) * kMicrosPerDay -
             static_cast<__int128>(zone_offset_at(zone, *d, 0)) * kMicrosPerSecond;
    }
    case DatetimeKind::Timestamp: return local_to_utc_micros(value.text, zone);
    case DatetimeKind::TimestampTz: {
      auto suffix = offset_suffix_position(value.text);
      if (!suffix) return std::nullopt;
      const std::string_view text = value.text;
      return parse_timestamp_tz_micros(text.substr(0, *suffix), *parse_utc_offset(text.substr(*suffix)));
    }
    default: return std::nullopt;
  }
}

std::optional<TimeUtcParts> time_to_utc_parts(const PathDatetime& value, const sql::TimeZone& zone,
                                              const sql::CivilDate& current_date) {
  const std::string_view text = value.text;
  if (value.kind == DatetimeKind::TimeTz) {
    auto suffix = offset_suffix_position(text);
    if (!suffix) return std::nullopt;
    auto t = parse_time_text(text.substr(0, *suffix));
    if (!t) return std::nullopt;
    return TimeUtcParts{*t, static_cast<std::int64_t>(*parse_utc_offset(text.substr(*suffix))) * 1'000'000'000};
  }
  if (value.kind != DatetimeKind::Time) return std::nullopt;
  auto t = parse_time_text(text);
  if (!t) return std::nullopt;
  DateParts day{static_cast<std::int32_t>(current_date.year), static_cast<std::uint8_t>(current_date.month),
                static_cast<std::uint8_t>(current_date.day)};
  std::int64_t micros = *t / 1000;
  if (micros >= kMicrosPerDay) {
    const sql::CivilDate next = sql::civil_from_days(sql::days_from_civil(day.year, day.month, day.day) + 1);
    if (next.year > 9999) return std::nullopt;
    day = DateParts{static_cast<std::int32_t>(next.year), static_cast<std::uint8_t>(next.month),
                    static_cast<std::uint8_t>(next.day)};
    micros = 0;
  }
  return TimeUtcParts{*t, static_cast<std::int64_t>(zone_offset_at(zone, day, micros)) * 1'000'000'000};
}

std::expected<std::optional<std::strong_ordering>, Error> compare_datetimes(const PathDatetime& l,
                                                                           const PathDatetime& r,
                                                                           const sql::TimeZone& zone,
                                                                           const sql::CivilDate& current_date,
                                                                           bool use_tz) {
  using Result = std::optional<std::strong_ordering>;
  if (l.kind == r.kind) {
    switch (l.kind) {
      case DatetimeKind::Date: {
        auto a = parse_date_text(l.text), b = parse_date_text(r.text);
        if (!a || !b) return Result();
        return Result(order_dates(*a, *b));
      }
      case DatetimeKind::Time: return Result(order_bytes(l.text, r.text));
      case DatetimeKind::TimeTz: {
        auto a = time_to_utc_parts(l, zone, current_date), b = time_to_utc_parts(r, zone, current_date);
        if (!a || !b) return Result();
        return order_time_tz(*a, *b);
      }
      case DatetimeKind::Timestamp: {
        auto a = read_timestamp_text(l.text), b = read_timestamp_text(r.text);
        if (!a || !b) return Result();
        if (auto c = order_dates(a->date, b->date); c != 0) return Result(c);
        return Result(a->micros <=> b->micros);
      }
      case DatetimeKind::TimestampTz: {
        auto a = datetime_to_instant(l, zone), b = datetime_to_instant(r, zone);
        if (!a || !b) return Result();
        return Result(*a <=> *b);
      }
    }
  }
  if (!has_zone(l.kind) && !has_zone(r.kind)) {
    if (is_time(l.kind) || is_time(r.kind)) return Result();
    auto a = as_timestamp(l), b = as_timestamp(r);
    if (!a || !b) return Result();
    if (auto c = order_dates(a->date, b->date); c != 0) return Result(c);
    return Result(a->micros <=> b->micros);
  }
  if (!use_tz) {
    const PathDatetime& z = has_zone(l.kind) ? l : r;
    const PathDatetime& o = has_zone(l.kind) ? r : l;
    const std::string_view target = is_time(z.kind) && is_time(o.kind) ? datetime_kind_name(z.kind) : "timestamptz";
    return std::unexpected(Error::make(ErrorCode::TimeZoneUsageRequired, std::string(datetime_kind_name(o.kind)),
                                       std::string(target)));
  }
  if (is_time(l.kind) != is_time(r.kind)) return Result();
  if (is_time(l.kind)) {
    auto a = time_to_utc_parts(l, zone, current_date), b = time_to_utc_parts(r, zone, current_date);
    if (!a || !b) return Result();
    return order_time_tz(*a, *b);
  }
  auto a = datetime_to_instant(l, zone), b = datetime_to_instant(r, zone);
  if (!a || !b) return Result();
  return Result(*a <=> *b);
}

}  // namespace roz::jsonpath
