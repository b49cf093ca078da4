// EXTRACT, DATE_PART and DATEPART: one field of a TIME, DATE, TIMESTAMP or
// INTERVAL as an INTEGER or REAL.
//
// Field names are trimmed of Unicode white space and ASCII-lower-cased.
// TIMESTAMP fields are read on the UTC calendar; years are astronomical
// underneath but the year field counts the usual way (1 BC is -1, there is
// no year 0); intervals give their stored fields (hours are not folded into
// days). Infinite dates and timestamps give a signed infinity for the
// year-like fields and NULL for the others.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

std::expected<Value, SqlError> date_part_value(std::string_view field, const Value& value);

// Calendar fields of a finite day number (the normalised field name); nothing
// for a name it does not know.
std::optional<std::int64_t> date_field(std::string_view field, std::int64_t days);

// Clock fields of a time of day, 0 to 24:00:00.
std::expected<Value, SqlError> time_field(std::string_view field, std::int64_t micros);

}  // namespace roz::sql
