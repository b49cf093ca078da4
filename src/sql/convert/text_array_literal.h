// The text form of a one-dimensional TEXT array: `{a, "b c", NULL}`.
//
// Braces around elements separated by commas; white space around an
// element is ignored. An element in double quotes is taken as written, a
// backslash escaping the next byte; an unquoted one runs to the next comma
// or brace, a backslash escaping there too, and the unquoted word NULL (in
// any case) is a NULL element. Nested braces, dimension prefixes, empty
// unquoted elements and anything after the closing brace are refused with
// "malformed array literal: "{text}"" (InvalidValue).
#pragma once

#include <expected>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// An ARRAY value of TEXT and NULL elements.
std::expected<Value, SqlError> parse_text_array_literal(std::string_view text);

}  // namespace roz::sql
