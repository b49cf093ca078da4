// The datetime item of the path language: a canonical text and its kind.
//
// The text is the whole value: every operation reads it again with the
// strict readers of `datetime_text.h`, so two values with the same text and
// kind are the same value. Canonical forms, by kind: Date "2024-01-31",
// Time "10:00:00.5", TimeTz "10:00:00+05:30", Timestamp
// "2024-01-31T10:00:00", TimestampTz "2024-01-31T10:00:00-05:00" (years of
// at least four digits, a leading "-" before the common era; fractions
// without trailing zeros; offsets with seconds only when they have some).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace roz::jsonpath {

enum class DatetimeKind : std::uint8_t { Date = 0, Time = 1, TimeTz = 2, Timestamp = 3, TimestampTz = 4 };

struct PathDatetime {
  std::string text;
  DatetimeKind kind = DatetimeKind::Date;

  friend bool operator==(const PathDatetime&, const PathDatetime&) = default;
};

// "date", "time", "timetz", "timestamp", "timestamptz": the kind in messages.
std::string_view datetime_kind_name(DatetimeKind kind);
// "date", "time without time zone", ...: the kind as the type() method names it.
std::string_view datetime_type_name(DatetimeKind kind);

}  // namespace roz::jsonpath
