// What kind of value a document is, how many elements or members it has,
// and whether a text is JSON: the bodies of JSON_TYPEOF, JSON_ARRAY_LENGTH,
// JSON_OBJECT_LENGTH (with their JSONB spellings) and JSON_VALID.
//
// For a JSONB argument the type and the lengths come from the stored bytes:
// the type from the top-level head alone, the lengths from one walk over the
// top level by heads, nothing decoded. Other documents are read whole. A
// NULL argument never reaches these bodies (the catalogue answers it).
#pragma once

#include <expected>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

// TEXT: "null", "boolean", "number", "string", "array" or "object".
std::expected<Value, SqlError> json_typeof(const Value& document, CancelPoll& poll);

// INTEGER; a document of another kind fails with the message that names the
// JSONB spelling, whichever spelling was called.
std::expected<Value, SqlError> json_array_length(const Value& document, CancelPoll& poll);
std::expected<Value, SqlError> json_object_length(const Value& document, CancelPoll& poll);

// BOOLEAN: TRUE when a TEXT or JSON value parses as JSON text; FALSE for a
// parse failure and for every other kind (JSONB included). Only cancellation
// is an error.
std::expected<Value, SqlError> json_valid(const Value& value, CancelPoll& poll);

}  // namespace roz::sql::json
