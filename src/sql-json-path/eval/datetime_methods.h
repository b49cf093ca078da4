// The item methods that make datetime items: datetime() with an optional
// template, and the casts date(), time(), time_tz(), timestamp() and
// timestamp_tz(), the last four with an optional fractional-second
// precision. Casts recognise the string and convert between kinds; the
// conversions that depend on the session zone need time-zone usage.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sql-json-path/eval/json_item.h"
#include "sql-json-path/eval/path_error.h"

namespace roz::jsonpath {

std::expected<Sequence, Error> eval_datetime_method(const PathEvalContext& ctx,
                                                    const std::optional<std::string>& template_text);
std::expected<Sequence, Error> eval_datetime_cast(const PathEvalContext& ctx, const char* method_name,
                                                  DatetimeKind target, std::optional<std::int64_t> precision);

}  // namespace roz::jsonpath
