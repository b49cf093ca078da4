// Conversion between SQL values and JSON documents.
//
// `value_to_json` reads a Json value (parsed) or a Jsonb value (decoded as a
// whole) as a document and refuses every other kind; `to_json` turns any SQL
// value into a document (TO_JSON, the build functions, the aggregates);
// `json_to_sql_value` turns a document back into a Json value (its compact
// text) or a Jsonb value (its encoding). JSON-layer errors reach SQL through
// `to_sql_error`: Interrupted becomes the storage error "the operation was
// cancelled", everything else InvalidValue with the JSON layer's message.
#pragma once

#include <expected>
#include <string_view>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/json_value.h"
#include "sql/types/sql_error.h"
#include "sql/types/data_type.h"
#include "sql/types/value.h"

namespace roz::sql::json {

SqlError to_sql_error(const JsonError& error);

template <typename T>
std::expected<T, SqlError> lift(std::expected<T, JsonError> r) {
  if (!r) return std::unexpected(to_sql_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The type mismatch of an operand that must be a document: expected
// "JSON or JSONB", got the SQL type name of the value's kind.
SqlError not_a_document(const Value& value);

bool is_document(const Value& value);

std::expected<JsonValue, SqlError> value_to_json(const Value& value, CancelPoll& poll);

// Any SQL value as a document. Times, dates, timestamps, intervals, tsvectors
// and tsqueries become strings of their display text.
std::expected<JsonValue, SqlError> to_json(const Value& value, CancelPoll& poll);

// Target Json or Jsonb; any other type fails with "cannot serialize JSON to {}".
std::expected<Value, SqlError> json_to_sql_value(JsonValue document, DataType target);
std::expected<Value, SqlError> json_to_sql_value_cancellable(JsonValue document, DataType target, CancelPoll& poll);

// The text a found value gives as TEXT (`->>`, `#>>`, the _TEXT extraction
// functions): NULL for the JSON null, the characters of a string, the
// compact rendering of anything else.
std::expected<Value, SqlError> json_text_form(const JsonValue& value, CancelPoll& poll);

// JSON text cast to JSONB: parse, refuse U+0000, encode. With a flag it is
// read before parsing and after encoding.
std::expected<Value, SqlError> jsonb_value_from_text(std::string_view text, const CancelFlag* token);

}  // namespace roz::sql::json
