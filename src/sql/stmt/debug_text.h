// The one-line debug text of strings, numbers and SQL values, from which the
// renderings of expressions and statements are built.
//
// Strings are written between double quotes: backslash, double quote, tab,
// carriage return, line feed and NUL as \\, \", \t, \r, \n, \0; every other
// control, format, unassigned or combining character as \u{hex}; the rest
// (single quotes included) unchanged. A byte sequence that is not UTF-8 is
// written as U+FFFD. Reals are the shortest decimal that reads back to the
// same number, always with a fractional part or an exponent, in exponent form
// (1e20, 1.5e-7) when the magnitude is at least 1e16 or below 1e-4; NaN, inf
// and -inf for the special values. Values render as their kind and payload:
// Integer(1), Text("x"), Null, Interval { months: 1, days: 2, micros: 3 }.
#pragma once

#include <string>
#include <string_view>

#include "sql/types/value.h"

namespace roz::sql {

void append_debug_string(std::string& out, std::string_view text);
void append_debug_real(std::string& out, double x);
void append_debug_real(std::string& out, float x);
void append_debug_value(std::string& out, const Value& value);

std::string debug_string(const Value& value);

}  // namespace roz::sql
