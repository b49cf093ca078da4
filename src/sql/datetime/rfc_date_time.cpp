#include "sql/datetime/rfc_date_time.h"

#include "sql/datetime/civil.h"
#include "sql/datetime/text_cursor.h"
#include "sql/types/value.h"
#include "sql/datetime/time_zone.h"

namespace roz::sql {

namespace {

// Exactly n digits.
std::optional<std::int64_t> fixed_digits(TextCursor& in, std::size_t n) { return in.digits(n, n); }

bool read_date(TextCursor& in, DateTimeFields& f) {
  std::optional<std::int64_t> year;
  if (in.next_is('+') || in.next_is('-')) {
    const bool negative = in.next_is('-');
    in.take_any();
    year = fixed_digits(in, 6);
    if (!year || (negative && *year == 0)) return false;
    if (negative) *year = -*year;
  } else {
    year = fixed_digits(in, 4);
  }
  if (!year || *year < -9999 || *year > 9999) return false;
  const bool extended = in.take('-');
  auto month = fixed_digits(in, 2);
  if (!month || (extended && !in.take('-'))) return false;
  auto day = fixed_digits(in, 2);
  if (!day) return false;
  f.year = *year;
  f.month = static_cast<unsigned>(*month);
  f.day = static_cast<unsigned>(*day);
  return check_date_fields(f).has_value();
}

bool read_fraction(TextCursor& in, DateTimeFields& f) {
  if (!in.take('.') && !in.take(',')) return true;
  std::uint32_t nanos = 0;
  std::size_t n = 0;
  while (in.next_is_digit()) {
    if (n == 9) return false;
    nanos = nanos * 10 + static_cast<std::uint32_t>(*in.take_any() - '0');
    ++n;
  }
  if (n == 0) return false;
  for (; n < 9; ++n) nanos *= 10;
  f.nanos = nanos;
  return true;
}

bool read_time(TextCursor& in, DateTimeFields& f) {
  auto hour = fixed_digits(in, 2);
  if (!hour) return false;
  f.hour = static_cast<unsigned>(*hour);
  const bool extended = in.take(':');
  if (extended || in.next_is_digit()) {
    auto minute = fixed_digits(in, 2);
    if (!minute) return false;
    f.minute = static_cast<unsigned>(*minute);
    const bool more = extended ? in.take(':') : in.next_is_digit();
    if (more) {
      auto second = fixed_digits(in, 2);
      if (!second) return false;
      f.second = *second == 60 ? 59 : static_cast<unsigned>(*second);
      if (!read_fraction(in, f)) return false;
    }
  }
  return check_time_fields(f).has_value();
}

// ±HH[[:]MM[[:]SS]], hours 0..23.
std::optional<std::int32_t> read_numeric_offset(TextCursor& in) {
  if (!in.next_is('+') && !in.next_is('-')) return std::nullopt;
  const std::int32_t sign = in.next_is('-') ? -1 : 1;
  in.take_any();
  auto hours = fixed_digits(in, 2);
  if (!hours || *hours > 23) return std::nullopt;
  std::int64_t minutes = 0;
  std::int64_t seconds = 0;
  const bool extended = in.take(':');
  if (extended || in.next_is_digit()) {
    auto m = fixed_digits(in, 2);
    if (!m || *m > 59) return std::nullopt;
    minutes = *m;
    if (extended ? in.take(':') : in.next_is_digit()) {
      auto s = fixed_digits(in, 2);
      if (!s || *s > 59) return std::nullopt;
      seconds = *s;
    }
  }
  return static_cast<std::int32_t>(sign * (*hours * 3600 + minutes * 60 + seconds));
}

bool is_zone_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '-' || c == '+' ||
         c == '.' || c == '/';
}

bool is_annotation_char(char c) { return is_zone_name_char(c) || c == ':'; }

std::optional<std::int32_t> annotation_offset(std::string_view annotation) {
  TextCursor in(annotation);
  auto offset = read_numeric_offset(in);
  if (!offset || !in.at_end()) return std::nullopt;
  return offset;
}

std::int64_t local_seconds_of(const DateTimeFields& f) {
  return days_from_civil(f.year, f.month, f.day) * 86'400 + f.hour * 3'600 + f.minute * 60 + f.second;
}

// The years the reader accepts keep this far from overflow.
std::int64_t instant_of(std::int64_t unix_seconds, std::uint32_t nanos) {
  return unix_seconds * kMicrosPerSecond + round_nanos_to_micros(nanos);
}

}  // namespace

std::optional<RfcDateTime> read_rfc_date_time(std::string_view text) {
  RfcDateTime out;
  TextCursor in(text);
  if (!read_date(in, out.fields)) return std::nullopt;
  if (in.take('T') || in.take('t') || in.take(' ')) {
    if (!read_time(in, out.fields)) return std::nullopt;
    out.has_time = true;
    if (in.take('Z') || in.take('z')) {
      out.offset = RfcDateTime::Offset::Zulu;
    } else if (in.next_is('+') || in.next_is('-')) {
      auto offset = read_numeric_offset(in);
      if (!offset) return std::nullopt;
      out.offset = RfcDateTime::Offset::Numeric;
      out.offset_seconds = *offset;
    }
  }
  if (in.take('[')) {
    in.take('!');
    const std::size_t start = in.position();
    while (!in.at_end() && !in.next_is(']')) {
      if (!is_annotation_char(*in.take_any())) return std::nullopt;
    }
    const std::size_t end = in.position();
    if (!in.take(']') || end == start) return std::nullopt;
    out.annotation = in.slice(start, end);
  }
  if (!in.at_end()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> rfc9557_zoned_instant(std::string_view text) {
  auto parsed = read_rfc_date_time(text);
  if (!parsed || !parsed->annotation) return std::nullopt;
  std::optional<TimeZone> zone;
  if (auto offset = annotation_offset(*parsed->annotation)) {
    zone = TimeZone::fixed(*offset);
  } else {
    zone = find_database_zone(*parsed->annotation);
  }
  if (!zone) return std::nullopt;
  const std::int64_t local = local_seconds_of(parsed->fields);
  switch (parsed->offset) {
    case RfcDateTime::Offset::None: return instant_of(zone->local_to_unix_seconds(local), parsed->fields.nanos);
    case RfcDateTime::Offset::Zulu: return instant_of(local, parsed->fields.nanos);
    case RfcDateTime::Offset::Numeric: {
      const std::int64_t instant = local - parsed->offset_seconds;
      if (zone->offset_at(instant) != parsed->offset_seconds) return std::nullopt;
      return instant_of(instant, parsed->fields.nanos);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> rfc3339_instant(std::string_view text) {
  auto parsed = read_rfc_date_time(text);
  if (!parsed || !parsed->has_time || parsed->offset == RfcDateTime::Offset::None) return std::nullopt;
  return instant_of(local_seconds_of(parsed->fields) - parsed->offset_seconds, parsed->fields.nanos);
}

}  // namespace roz::sql
