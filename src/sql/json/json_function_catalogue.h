// The JSON scalar functions by name: for each, the argument count checked
// before its body runs, the arguments whose NULL makes the call NULL, the
// kind of its result and the body that computes it.
//
// A name is matched whole and exactly (the front end hands it over in upper
// case), first by length, then by bytes. The JSON and JSONB spellings of one
// function are two entries sharing a body; the entry fixes the result kind,
// JSONB exactly for the JSONB spelling. Checks run in a fixed order: the
// count, then the NULL short cut, then the cancellation flag, then the body,
// then the flag once more; a set flag drops any result. The set-returning
// path query and its zoned form yield rows, not a value, and have no entry.
// The catalogue owns nothing beyond its constant table.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

// The result of the JSON function `upper_name`, or nothing when no JSON
// function has that name.
std::optional<std::expected<Value, SqlError>> eval_json_function(std::string_view upper_name,
                                                                 std::span<const Value> args,
                                                                 const CancelFlag* token);

// Whether `eval_json_function` serves `upper_name`.
bool is_json_function(std::string_view upper_name);

}  // namespace roz::sql::json
