// Readers that take one member out of a tool call's argument object.
//
// Each reader names the argument in its error and the tool as the error's
// tool. An argument value that is not an object reads as having no members.
// Tools read their arguments in a fixed order, so the first failing one is
// the one reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_error.h"
#include "sql/json/json_value.h"

namespace roz::ai {

using sql::json::JsonValue;

// The member, or null when `args` is no object or lacks it.
const JsonValue* argument(const JsonValue& args, std::string_view key);

// A JSON string, unchanged (the empty string too); anything else, null
// included, is "missing string '{key}'".
ToolResult<std::string_view> required_string(const JsonValue& args, std::string_view key, std::string_view tool);

// Absent: the default. Present: a number written as an optional "+" and
// decimal digits within 64 bits, else "'{key}' must be an integer".
ToolResult<std::uint64_t> optional_integer(const JsonValue& args, std::string_view key, std::uint64_t fallback,
                                           std::string_view tool);

// Absent: empty. Present: an array of strings only, else "'{key}' must be
// an array of strings"; no partial list.
ToolResult<std::vector<std::string>> optional_string_list(const JsonValue& args, std::string_view key,
                                                          std::string_view tool);

// Absent: false. Present: a JSON boolean, else "'{key}' must be a boolean".
ToolResult<bool> optional_bool(const JsonValue& args, std::string_view key, std::string_view tool);

// A path, program or argument is handed to the system as a C string, which
// ends at the first NUL byte: one holding a NUL would name something else
// than it says. Refused as `BadArguments` "{what} must not contain a NUL
// byte", before anything is opened or run.
ToolResult<void> refuse_nul(std::string_view value, std::string_view what, std::string_view tool);

// The quoted form of a text: between double quotes, a backslash before
// every quote and backslash, control characters escaped (the SQL layer's
// debug string form).
std::string quoted(std::string_view text);
// The quoted form of a value the model sent, bounded: the quoted prefix
// and the suffix of `echo` (tool_error.h).
std::string quoted_echo(std::string_view text);
// "[" quoted items joined with ", " "]".
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace roz::ai
