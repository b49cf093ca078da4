// SQL arguments that address places in a document: path arguments, key
// lists, and one step given as a SQL value.
//
// A path argument is a JSON or JSONB array (strings become Key steps,
// integer numbers Index steps), an INTEGER (one Index step) or a TEXT: the
// `$` notation when it starts with `$`, the text-array form when it is
// enclosed in braces ({a,0}: pieces split at every comma, trimmed of white
// space and of double quotes, integer text becoming Index steps), otherwise
// one Key holding the whole text.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_value.h"
#include "sql/json/path_step.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

std::expected<JsonPath, SqlError> parse_path_argument(const Value& argument, CancelPoll& poll);

// TEXT: one key, the whole text. JSON or JSONB: an array of strings. A SQL
// array: its TEXT elements, NULL elements skipped.
std::expected<std::vector<std::string>, SqlError> parse_key_list_argument(const Value& argument, CancelPoll& poll);

// A Text step selects an object member, an Integer step an array element
// (negative from the end); any other pairing finds nothing (nullptr).
std::expected<const JsonValue*, SqlError> lookup_step(const JsonValue& document, const Value& step, CancelPoll& poll);
std::optional<JsonValue> lookup_step_copy(const JsonValue& document, const Value& step);

}  // namespace roz::sql::json
