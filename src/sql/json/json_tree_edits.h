// Edits of a decoded document in place: setting or inserting a value at the
// end of a path (JSON_SET, JSON_INSERT and their JSONB spellings) and
// removing null object members (JSON_STRIP_NULLS).
//
// An edit that cannot be applied (no parent along the path, a step that does
// not fit the parent's kind, a wildcard, a scalar parent) leaves the document
// as it was. Two refusals: inserting under a key that exists, and a piece of
// the text-array form that is not an integer where the path meets an array.
// The document and the new value are the caller's; the new value is
// consumed.
#pragma once

#include <expected>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_value.h"
#include "sql/json/path_step.h"
#include "sql/types/sql_error.h"

namespace roz::sql::json {

// Set mode (`insert_mode` false): replaces the addressed place; `extra`
// creates it when missing (a new member, or an element appended or, before
// the start, prepended). Insert mode: inserts before the addressed element,
// after it with `extra`; an absent key is added either way.
std::expected<void, SqlError> json_set_at_path(JsonValue& document, const JsonPath& path, JsonValue value,
                                               bool insert_mode, bool extra);

// Drops every object member whose value is null, at every depth; null array
// elements stay.
std::expected<void, SqlError> json_strip_nulls(JsonValue& document, CancelPoll& poll);

}  // namespace roz::sql::json
