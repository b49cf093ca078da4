#include "sql/datetime/date_time_text.h"

#include <array>
#include <optional>
#include <string>

#include "sql/datetime/civil.h"
#include "sql/datetime/datetime_pattern.h"
#include "sql/datetime/rfc_date_time.h"
#include "sql/datetime/time_zone.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"
#include "sql/types/value.h"

namespace roz::sql {

namespace {

constexpr std::array<std::string_view, 7> kTimestampPatterns = {
    "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
    "%Y-%m-%d %H:%M",       "%Y-%m-%dT%H:%M",       "%Y-%m-%d",
};

constexpr std::string_view kTimestampYearZero = "year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC";

// +1 for infinity and +infinity, -1 for -infinity, 0 otherwise.
int infinity_sign(std::string_view text) {
  if (text.size() > 9) return 0;
  const std::string lower = ascii_lower(text);
  if (lower == "infinity" || lower == "+infinity") return 1;
  if (lower == "-infinity") return -1;
  return 0;
}

// Removes a " BC" or " bc" suffix (exactly these spellings) and trims again.
bool strip_bc(std::string_view& text) {
  if (text.size() < 3 || !(text.ends_with(" BC") || text.ends_with(" bc"))) return false;
  text = trim_unicode_whitespace(text.substr(0, text.size() - 3));
  return true;
}

std::string literal_message(std::string_view text, PatternProblem problem) {
  return std::string(text) + ": " + std::string(pattern_problem_text(problem));
}

// The first of the date-time patterns that fits the text and forms a valid
// date and time.
std::optional<DateTimeFields> read_plain_date_time(std::string_view text) {
  for (std::string_view pattern : kTimestampPatterns) {
    auto fields = read_with_pattern(text, pattern);
    if (fields && check_date_fields(*fields) && check_time_fields(*fields)) return *fields;
  }
  return std::nullopt;
}

// 10000 BC, the first year of the range, is the one year of five digits a
// text can carry (the first instant is shown that way); the patterns read
// four, so a BC text of that year is read as year 0 and given its year after.
constexpr std::string_view kFirstBcYear = "10000-";

std::expected<DateTimeFields, PatternProblem> read_bc_with_pattern(std::string_view text, std::string_view pattern) {
  if (!text.starts_with(kFirstBcYear)) return read_with_pattern(text, pattern);
  const std::string four_digits = "0000" + std::string(text.substr(kFirstBcYear.size() - 1));
  auto fields = read_with_pattern(four_digits, pattern);
  if (fields) fields->year = 10000;
  return fields;
}

// The same for a text that carried " BC": its date is valid or not in the
// calendar of the year it names (written 0005-02-29 BC is year -4, a leap
// year), so the day is checked only after the year is turned around. The
// written year is kept; an invalid date is reported by `apply_bc`.
std::optional<DateTimeFields> read_plain_bc_date_time(std::string_view text) {
  for (std::string_view pattern : kTimestampPatterns) {
    auto fields = read_bc_with_pattern(text, pattern);
    if (fields && fields->month >= 1 && fields->month <= 12 && fields->day >= 1 && fields->day <= 31 &&
        check_time_fields(*fields)) {
      return *fields;
    }
  }
  return std::nullopt;
}

std::int64_t wall_clock_micros(const DateTimeFields& f) {
  const std::int64_t seconds =
      days_from_civil(f.year, f.month, f.day) * 86'400 + f.hour * 3'600 + f.minute * 60 + f.second;
  return seconds * kMicrosPerSecond + round_nanos_to_micros(f.nanos);
}

// The year of a BC text counted astronomically, and the date checked in that
// year's calendar.
std::expected<void, PatternProblem> apply_bc(DateTimeFields& f) {
  f.year = 1 - f.year;
  if (f.year < -9999 || f.year > 9999) return std::unexpected(PatternProblem::OutOfRange);
  return check_date_fields(f);
}

std::optional<std::expected<std::int64_t, SqlError>> timestamp_with_zone_name(std::string_view text) {
  const std::size_t space = text.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto zone = find_database_zone(trim_unicode_whitespace(text.substr(space)));
  if (!zone) return std::nullopt;
  auto fields = read_plain_date_time(trim_unicode_whitespace(text.substr(0, space)));
  if (!fields) return std::nullopt;
  if (fields->year == 0) return std::unexpected(SqlError::invalid_timestamp_literal(std::string(kTimestampYearZero)));
  const std::int64_t wall = wall_clock_micros(*fields);
  const std::int64_t local_seconds = floor_div(wall, kMicrosPerSecond);
  const std::int64_t micros =
      zone->local_to_unix_seconds(local_seconds) * kMicrosPerSecond + floor_mod(wall, kMicrosPerSecond);
  if (!is_timestamp_in_range(micros)) {
    return std::unexpected(SqlError::invalid_timestamp_literal(std::string(text) + ": timestamp out of range"));
  }
  return micros;
}

}  // namespace

std::expected<std::int64_t, SqlError> parse_time_text(std::string_view raw) {
  const std::string_view text = trim_unicode_whitespace(raw);
  if (text == "24:00:00" || text == "24:00:00.000000") return kMaxTimeMicros;
  PatternProblem last = PatternProblem::InvalidCharacters;
  for (std::string_view pattern : {"%H:%M:%S%.f", "%H:%M:%S", "%H:%M"}) {
    auto fields = read_with_pattern(text, pattern);
    if (fields) {
      if (auto ok = check_time_fields(*fields); !ok) {
        last = ok.error();
        continue;
      }
      return (fields->hour * 3'600 + fields->minute * 60 + fields->second) * kMicrosPerSecond +
             round_nanos_to_micros(fields->nanos);
    }
    last = fields.error();
  }
  return std::unexpected(SqlError::invalid_time_literal(literal_message(text, last)));
}

std::expected<std::int32_t, SqlError> parse_date_text(std::string_view raw) {
  std::string_view text = trim_unicode_whitespace(raw);
  if (const int sign = infinity_sign(text); sign != 0) return sign > 0 ? kDatePositiveInfinity : kDateNegativeInfinity;
  const bool bc = strip_bc(text);
  auto fields = bc ? read_bc_with_pattern(text, "%Y-%m-%d") : read_with_pattern(text, "%Y-%m-%d");
  if (fields && !bc) {
    if (auto ok = check_date_fields(*fields); !ok) fields = std::unexpected(ok.error());
  }
  if (!fields) return std::unexpected(SqlError::invalid_date_literal(literal_message(text, fields.error())));
  if (fields->year == 0) {
    return std::unexpected(SqlError::invalid_date_literal("year 0 is not supported; use '0001-01-01 BC' for 1 BC"));
  }
  if (bc) {
    if (auto ok = apply_bc(*fields); !ok) {
      return std::unexpected(SqlError::invalid_date_literal(literal_message(text, ok.error())));
    }
  }
  return static_cast<std::int32_t>(days_from_civil(fields->year, fields->month, fields->day));
}

std::expected<std::int64_t, SqlError> parse_timestamp_text(std::string_view raw) {
  const std::string_view trimmed = trim_unicode_whitespace(raw);
  if (const int sign = infinity_sign(trimmed); sign != 0) {
    return sign > 0 ? kTimestampPositiveInfinity : kTimestampNegativeInfinity;
  }
  std::string_view text = trimmed;
  const bool bc = strip_bc(text);
  if (!bc) {
    auto instant = rfc9557_zoned_instant(text);
    if (!instant) instant = rfc3339_instant(text);
    if (instant) {
      // Year 0 cannot be written; an offset may still carry the instant
      // into it ('0001-01-01 00:30:00+01:00' is 1 BC in UTC).
      if (read_rfc_date_time(text)->fields.year == 0) {
        return std::unexpected(SqlError::invalid_timestamp_literal(std::string(kTimestampYearZero)));
      }
      if (!is_timestamp_in_range(*instant)) {
        return std::unexpected(SqlError::invalid_timestamp_literal(std::string(trimmed) + ": timestamp out of range"));
      }
      return *instant;
    }
  }
  if (auto fields = bc ? read_plain_bc_date_time(text) : read_plain_date_time(text)) {
    if (fields->year == 0) return std::unexpected(SqlError::invalid_timestamp_literal(std::string(kTimestampYearZero)));
    if (bc) {
      if (auto ok = apply_bc(*fields); !ok) {
        return std::unexpected(SqlError::invalid_timestamp_literal(literal_message(text, ok.error())));
      }
    }
    return wall_clock_micros(*fields);
  }
  if (!bc) {
    if (auto zoned = timestamp_with_zone_name(text)) return *zoned;
  }
  return std::unexpected(SqlError::invalid_timestamp_literal(std::string(trimmed) + ": unrecognized timestamp format"));
}

std::expected<std::int64_t, SqlError> date_to_timestamp(std::int32_t days) {
  if (days == kDatePositiveInfinity) return kTimestampPositiveInfinity;
  if (days == kDateNegativeInfinity) return kTimestampNegativeInfinity;
  if (days < floor_div(kMinTimestampMicros, kMicrosPerDay) || days > floor_div(kMaxTimestampMicros, kMicrosPerDay)) {
    return std::unexpected(SqlError::invalid_value("date out of range for timestamp"));
  }
  return static_cast<std::int64_t>(days) * kMicrosPerDay;
}

}  // namespace roz::sql
