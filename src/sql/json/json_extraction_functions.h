// Taking one part out of a document: JSON_EXTRACT (a `$` path, the result as
// text) and JSON_EXTRACT_PATH / JSON_EXTRACT_PATH_TEXT with their JSONB
// spellings (path elements as separate arguments).
//
// Finding nothing gives NULL. The text form of a found value is NULL for the
// JSON null, a string's characters without quotes, and the compact JSON text
// of anything else. The document is read once and the found part moved out
// of it; nothing else is copied.
#pragma once

#include <expected>
#include <span>

#include "sql/json/cancel_poll.h"
#include "sql/types/data_type.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

// The path must be TEXT (checked before the document is read).
std::expected<Value, SqlError> json_extract(const Value& document, const Value& path, CancelPoll& poll);

// args[0] is the document, the rest are path elements: TEXT by its text,
// other kinds by their display text; a NULL element gives NULL. On an array
// an element must be integer text. The result is JSON or JSONB (`target`)
// or, with `as_text`, the text form.
std::expected<Value, SqlError> json_extract_path(std::span<const Value> args, DataType target, bool as_text,
                                                 CancelPoll& poll);

}  // namespace roz::sql::json
