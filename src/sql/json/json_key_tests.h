// Whether a document has a key: the bodies of JSON_HAS_KEY, JSON_HAS_ANY_KEY
// and JSON_HAS_ALL_KEYS (and their JSONB spellings), which the operators `?`,
// `?|` and `?&` also use.
//
// HAS_KEY matches an object member or a string element of an array, and reads
// JSONB bytes in place without decoding; ANY and ALL consult object members
// only. With a flag it is read on entry and once more after the answer.
#pragma once

#include <expected>

#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

// The key must be TEXT (checked before the document is looked at).
std::expected<Value, SqlError> json_has_key(const Value& document, const Value& key, CancelPoll& poll);
std::expected<Value, SqlError> json_has_any_key(const Value& document, const Value& keys, CancelPoll& poll);
std::expected<Value, SqlError> json_has_all_keys(const Value& document, const Value& keys, CancelPoll& poll);

}  // namespace roz::sql::json
