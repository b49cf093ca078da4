// The entry points the SQL path functions call: compile a path text for a
// statement, then ask whether it finds anything, what it finds, or its first
// item, with variables, time-zone usage and silent mode.
//
// Silent mode discards every evaluation error except an unknown variable
// (8) and a conversion that needs time-zone usage (28); a discarded error
// reads as "unknown" for exists and as no items for the queries. Variables
// that are not a JSON object are refused with error 9 before evaluating.
// Results are copies: they do not refer to the target or the variables.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "sql-json-path/eval/path_eval.h"

namespace roz::jsonpath {

// Parses the text and fills the statement's session zone and current date
// (either may be left empty: UTC and today's date in the zone then apply).
std::expected<JsonPath, ParseError> compile_path(std::string_view text, std::optional<sql::TimeZone> session_zone,
                                                 std::optional<sql::CivilDate> current_date);

struct PathQueryOptions {
  const JsonValue* vars = nullptr;
  bool use_tz = false;
  bool silent = false;
  const sql::json::CancelFlag* cancel = nullptr;
  bool absent_variables_null = false;  // a variable not defined reads as JSON null
};

// nullopt: an error silent mode discarded (SQL NULL).
std::expected<std::optional<bool>, Error> path_exists(const JsonPath& path, const JsonValue& target,
                                                      const PathQueryOptions& options = {});
std::expected<std::vector<JsonValue>, Error> path_query(const JsonPath& path, const JsonValue& target,
                                                        const PathQueryOptions& options = {});
// nullopt: no item (or a discarded error).
std::expected<std::optional<JsonValue>, Error> path_query_first(const JsonPath& path, const JsonValue& target,
                                                                const PathQueryOptions& options = {});

}  // namespace roz::jsonpath
