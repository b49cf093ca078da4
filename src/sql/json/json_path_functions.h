// The SQL functions that evaluate an SQL/JSON path against a document: the
// JSONB_PATH_* family (EXISTS, MATCH, QUERY_ARRAY, QUERY_FIRST, each also
// with a _TZ form that lets datetime methods use the session zone), which
// takes a target, a path text and optionally vars and a silent flag, and
// JSON_EXISTS, JSON_QUERY and JSON_VALUE, which take a document and a path
// text only and never hide an evaluation error.
//
// The catalogue has already checked the lower bound of the argument count
// and answered a NULL target or path; the bodies read their arguments in
// call order and the first failure ends the call. The plain set-returning
// query (and its zoned form) is not among them: it yields rows, not a value.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

enum class PathFunction : std::uint8_t {
  Exists,
  ExistsTz,
  Match,
  MatchTz,
  QueryArray,
  QueryArrayTz,
  QueryFirst,
  QueryFirstTz,
};

// EXISTS: BOOLEAN, NULL for unknown. MATCH: the single boolean item, or
// NULL in silent mode. QUERY_ARRAY: a JSONB array of every item. QUERY_FIRST:
// the first item as JSONB, NULL for none.
std::expected<Value, SqlError> jsonb_path_function(PathFunction function, std::span<const Value> args,
                                                   CancelPoll& poll);

// BOOLEAN, never NULL.
std::expected<Value, SqlError> json_exists(const Value& document, const Value& path, CancelPoll& poll);
// NULL for no item, the item as JSONB for one, a JSONB array for more.
std::expected<Value, SqlError> json_query(const Value& document, const Value& path, CancelPoll& poll);
// The first item as TEXT: a string's characters, others in compact JSON;
// NULL for no item and for the JSON null.
std::expected<Value, SqlError> json_value(const Value& document, const Value& path, CancelPoll& poll);

}  // namespace roz::sql::json
