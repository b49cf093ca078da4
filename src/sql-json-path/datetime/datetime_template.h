// Reading a datetime string against an explicit template: the datetime()
// method with an argument.
//
// The template compiles into directives (YYYY, MM, HH24, TZH, ... with the
// FM and TH modifiers), separators the input must repeat, and quoted
// literals. Which kinds of directive it holds (date, time, zone) decides the
// result's kind before any input is read. Numeric fields have fixed widths;
// month and weekday names are English; the meridiem and era directives
// decide by themselves, whatever the input holds there. Errors 21 to 30.
#pragma once

#include <expected>
#include <string_view>

#include "sql-json-path/datetime/path_datetime.h"
#include "sql-json-path/eval/path_error.h"

namespace roz::jsonpath {

std::expected<PathDatetime, Error> parse_datetime_template(std::string_view input, std::string_view template_text);

}  // namespace roz::jsonpath
