// Recognising a datetime string without a template: the datetime() method
// without an argument, and the first step of the date(), time(), time_tz(),
// timestamp() and timestamp_tz() methods.
//
// The text is normalised (years before the common era, a trailing zone
// abbreviation, a signed or unsigned offset after the time) and then tried
// against a fixed list of forms: date, time with and without offset, and
// date-time with a space or "T", with and without offset, each with and
// without a fraction of up to six digits. The first form that reads, and
// whose canonical text reads back strictly within the limits, gives the
// value; years of five or more digits and signed years are read last.
// Failure is error 20, quoting the input.
#pragma once

#include <expected>
#include <string_view>

#include "sql-json-path/datetime/path_datetime.h"
#include "sql-json-path/eval/path_error.h"

namespace roz::jsonpath {

std::expected<PathDatetime, Error> recognize_datetime(std::string_view input);

}  // namespace roz::jsonpath
