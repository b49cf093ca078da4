// Reading INTERVAL values from text.
//
// Two grammars: an ISO-8601 duration, selected by a leading capital 'P' (or
// "-P", which negates it), and the verbose form of numbers with unit words,
// clock fields (HH:MM[:SS[.fraction]]) and an optional trailing "ago".
// Months, days and microseconds are never converted into one another; only
// fractions cascade downwards (a month counts 30 days and a day 24 hours for
// that purpose). Every accumulation checks for overflow; nothing wraps.
// Every failure is `InvalidIntervalLiteral` with a message naming the token.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<Interval, SqlError> parse_interval_text(std::string_view text);

// A number of either grammar: its whole part (sign included) and its
// fraction in (-1, 1) with the number's sign. "-1.5" gives -1 and -0.5.
struct IntervalNumber {
  std::int64_t whole = 0;
  double fraction = 0.0;
};
std::expected<IntervalNumber, SqlError> parse_interval_number(std::string_view token);

}  // namespace roz::sql
