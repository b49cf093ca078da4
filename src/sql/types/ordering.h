// The orders of SQL values, collated text comparison and the canonical
// values of the equality rules.
//
// `compare_values` is the structural total order: by kind first (NULL, then
// booleans, numbers, times, dates, timestamps, intervals, JSON, JSONB,
// tsvectors, tsqueries, arrays, vectors, and last text and blobs), then by
// payload. It never fails and ignores collations; ordered maps of values, the
// key-range checks of scans and the write paths use it. Integers and reals
// compare with each other numerically. One rule holds for reals in every
// order, in equality and in the key encoding: -0.0 equals 0.0, every NaN
// equals every other NaN, and NaN sorts above every other number (+infinity
// included).
//
// `compare_values_semantic` is the SQL order of ORDER BY, sorting and the
// comparison operators: intervals by their total length (a month counted as 30
// days, a day as 86,400,000,000 microseconds, summed in 128 bits), arrays
// element by element under the same order; everything else structurally.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/types/value.h"

namespace roz::sql {

std::strong_ordering compare_values(const Value& a, const Value& b);

// Defined when both values are Integer or Real: two integers exactly, any
// other pair as binary64 numbers (the integer rounded to nearest), under the
// real rule above. Absent for every other pair.
std::optional<std::strong_ordering> compare_numeric(const Value& a, const Value& b);

// Element by element with `compare_values`, then the shorter first.
std::strong_ordering compare_value_slices(std::span<const Value> a, std::span<const Value> b);

std::strong_ordering compare_values_semantic(const Value& a, const Value& b);

// `NoCase` folds ASCII A-Z to lower case (other characters, non-ASCII letters
// included, compare as they are); `Rtrim` ignores trailing U+0020 spaces;
// `Binary` and `IntervalLength` compare bytes. On a common prefix the shorter
// text is the smaller.
std::strong_ordering compare_text_collated(Collation collation, std::string_view a, std::string_view b);

// The text as an equality rule sees it: rule 1 (`NoCase`) lowers A-Z, rule 2
// (`Rtrim`) drops trailing spaces, any other byte leaves it unchanged. The
// result views either `text` or `scratch`, which is overwritten only when a
// copy is needed.
std::string_view collation_fold_text(std::string_view text, std::uint8_t rule, std::string& scratch);

// The canonical representative of the value's class under an equality rule
// (the `Collation` numbering): folded text under `NoCase` and `Rtrim`, the
// canonical interval of the same total length under `IntervalLength`; every
// other value, and every other rule, gives the value unchanged. Two values
// equal under a rule have identical canonical forms.
Value normalize_for_equality(const Value& value, std::uint8_t rule);

// months x 2,592,000,000,000 + days x 86,400,000,000 + micros; cannot overflow.
__int128 interval_total_micros(Interval interval);

}  // namespace roz::sql
