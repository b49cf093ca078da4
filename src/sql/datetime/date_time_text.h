// Reading TIME, DATE and TIMESTAMP values from text, and the conversions
// these values share.
//
// Every reader trims Unicode white space, accepts a few special spellings and
// then tries a fixed list of forms in a fixed order; the first that fits
// wins. Years are astronomical (1 BC is year 0) and limited to -9999..9999;
// year 0 cannot be written, 1 BC is written with a " BC" suffix. Fractions of
// a second are read to nanoseconds and rounded half to even to microseconds.
// A TIMESTAMP holds no zone: text with an offset or a zone is converted to
// UTC, text without one is a UTC wall-clock time; no session zone takes part.
//
// Failures are the literal errors of `SqlError`; a reader that fails leaves
// nothing behind.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "sql/types/sql_error.h"

namespace roz::sql {

// 00:00:00 to 24:00:00 (only written exactly "24:00:00" or
// "24:00:00.000000"); HH:MM:SS with an optional fraction, or HH:MM.
std::expected<std::int64_t, SqlError> parse_time_text(std::string_view text);

// YYYY-MM-DD, optionally followed by " BC" or " bc"; infinity, +infinity and
// -infinity in any letter case.
std::expected<std::int32_t, SqlError> parse_date_text(std::string_view text);

// Infinities; RFC 9557 zoned text ('2024-01-01T10:00[Europe/Paris]'); RFC
// 3339 instants ('2024-01-01T10:00:00+02:00'); the plain forms YYYY-MM-DD
// [(space|T)HH:MM[:SS[.fraction]]] with an optional " BC"; and a plain form
// followed by a space and a database zone name.
std::expected<std::int64_t, SqlError> parse_timestamp_text(std::string_view text);

// Midnight of a day number; the DATE infinities become the TIMESTAMP ones,
// and a day outside the TIMESTAMP range is refused.
std::expected<std::int64_t, SqlError> date_to_timestamp(std::int32_t days);

}  // namespace roz::sql
