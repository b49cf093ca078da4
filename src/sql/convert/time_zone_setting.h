// The values of SET TIME ZONE and of EXPLAIN options.
//
// A time-zone value becomes DEFAULT, LOCAL, a zone name (resolved when the
// statement runs) or a fixed offset: a number of hours converted exactly to
// whole seconds (truncated toward zero) or an INTERVAL of hours and minutes,
// within the range of fixed zones. An EXPLAIN option value is a boolean
// written as a literal, 1 or 0, or one of the words on/yes/true and
// off/no/false.
#pragma once

#include <string_view>

#include "sql/convert/convert_support.h"
#include "sql/parser/syntax_tree.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

Converted<TimeZoneSpec> convert_set(const parser::Expr& value);

// A decimal number of hours, sign and exponent allowed ("5.5", "-8", "1e1").
Converted<TimeZoneSpec> parse_numeric_zone_offset(std::string_view text);

// `argument` is null when the option was written without a value.
Converted<bool> explain_option_bool(std::string_view name, const parser::Expr* argument);

}  // namespace roz::sql
