// Making a new document: from any SQL value (TO_JSON, ROW_TO_JSON), from
// argument lists (JSON_BUILD_ARRAY, JSON_BUILD_OBJECT, JSON_OBJECT), by
// editing one (JSON_SET, JSON_INSERT, JSON_STRIP_NULLS), and as indented
// text (JSON_PRETTY); the JSONB spellings share these bodies.
//
// Every body builds or reads a `JsonValue`, changes it and hands it back as
// the kind its caller names (`target`: JSON or JSONB). Objects come out with
// their members in key order and a key given twice keeps its last value.
// Argument counts, the NULL short cut and the optional flags of SET and
// INSERT are settled by the catalogue before a body runs.
#pragma once

#include <expected>
#include <span>

#include "sql/json/cancel_poll.h"
#include "sql/types/data_type.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

std::expected<Value, SqlError> to_json_value(const Value& value, DataType target, CancelPoll& poll);

std::expected<Value, SqlError> json_build_array(std::span<const Value> args, DataType target, CancelPoll& poll);

// Key and value pairs; a NULL key skips its pair, other keys than TEXT are
// used by their display text.
std::expected<Value, SqlError> json_build_object(std::span<const Value> args, DataType target, CancelPoll& poll);

// One array document of keys and values in turn, or a key list and a value
// list of equal length; always JSON.
std::expected<Value, SqlError> json_object(std::span<const Value> args, CancelPoll& poll);

// A TEXT new value is JSON text; any other is converted as TO_JSON converts.
std::expected<Value, SqlError> json_set(const Value& target_document, const Value& path, const Value& new_value,
                                        bool create_missing, DataType target, CancelPoll& poll);
std::expected<Value, SqlError> json_insert(const Value& target_document, const Value& path, const Value& new_value,
                                           bool insert_after, DataType target, CancelPoll& poll);

std::expected<Value, SqlError> json_strip_nulls(const Value& document, DataType target, CancelPoll& poll);

// TEXT for both spellings.
std::expected<Value, SqlError> json_pretty(const Value& document, CancelPoll& poll);

}  // namespace roz::sql::json
