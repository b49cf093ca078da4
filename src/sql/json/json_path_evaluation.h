// How SQL calls the SQL/JSON path language: the readers of the path, vars
// and silent arguments, compiling a path text with the statement's session
// context, and the three ways a path is consumed (whether it finds anything,
// every item, the first item), plus the `@?` and `@@` operators on
// documents.
//
// Compiling captures the JSON session scope installed on the calling thread
// (the session zone and the statement's local date); the compiled path keeps
// its own copy and is dropped when the call ends. A path that does not parse
// fails with "invalid JSON path: {}" whatever silent says. An evaluation
// error that silent mode does not discard fails with "JSON path eval: {}";
// a discarded one reads as unknown (exists) or as no items (the queries).
// Without an installed path language every entry fails with Unsupported.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_path_language.h"
#include "sql/json/json_value.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

// TEXT or JSON: its text, unchanged; any other kind is the type mismatch
// "TEXT path".
std::expected<std::string, SqlError> json_path_text_argument(const Value& value, CancelPoll& poll);

// NULL: no vars. A JSON or JSONB object: its document; any other document
// fails with "jsonpath vars argument must be a JSONB object".
std::expected<std::optional<JsonValue>, SqlError> json_path_vars_argument(const Value& value, CancelPoll& poll);

// NULL: false; BOOLEAN: its value; any other kind is the type mismatch
// "BOOLEAN".
std::expected<bool, SqlError> json_path_silent_argument(const Value& value);

// The target and the path text of a call, read in that order: the target
// with `value_to_json`, the path with `json_path_text_argument`.
struct PathTarget {
  JsonValue document;
  std::string path;
};
std::expected<PathTarget, SqlError> read_path_target(const Value& document, const Value& path, CancelPoll& poll);

std::expected<std::unique_ptr<const CompiledJsonPath>, SqlError> compile_json_path(std::string_view text);

// Run options with nothing but the poller's cancel flag. A run under a flag
// that is tripped by its end fails with Interrupted.
PathRunOptions cancellable(const CancelPoll& poll);

// nullopt: unknown (an error that silent mode discarded).
std::expected<std::optional<bool>, SqlError> json_path_exists(const JsonValue& document, std::string_view path,
                                                              const PathRunOptions& options);
// `options.use_tz` makes this the zoned query.
std::expected<std::vector<JsonValue>, SqlError> json_path_query(const JsonValue& document, std::string_view path,
                                                                const PathRunOptions& options);
// nullopt: no item.
std::expected<std::optional<JsonValue>, SqlError> json_path_query_first(const JsonValue& document,
                                                                        std::string_view path,
                                                                        const PathRunOptions& options);

// `@?`: whether the path finds anything in the document, without vars and
// silently: NULL where an error was discarded.
std::expected<Value, SqlError> json_path_exists_operator(const Value& left, const Value& right,
                                                         const CancelFlag* token);

// `@@` with a document on the left: the path's one boolean item, without
// vars and silently; NULL for any other result (no item, several, a value
// of another kind, JSON null, a discarded error).
std::expected<Value, SqlError> json_path_match_operator(const Value& left, const Value& right,
                                                        const CancelFlag* token);

}  // namespace roz::sql::json
