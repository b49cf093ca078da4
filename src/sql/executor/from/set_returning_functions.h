// The set-returning JSON functions: one JSON or JSONB document turned into a
// relation of its object members (key, value) or keys (key), or its array
// elements (value).
//
// JSON_EACH, JSONB_EACH, JSON_EACH_TEXT, JSONB_EACH_TEXT, JSON_OBJECT_KEYS,
// JSONB_OBJECT_KEYS need an object; JSON_ARRAY_ELEMENTS,
// JSONB_ARRAY_ELEMENTS, JSON_ARRAY_ELEMENTS_TEXT, JSONB_ARRAY_ELEMENTS_TEXT
// an array (names in any case; the input may be Json or Jsonb for all).
// Members come in ascending key-byte order, elements in array order. A
// value column is Json or Jsonb by the name's prefix, or for the _TEXT forms
// the text of a string and the compact JSON text of anything else (a JSON
// null gives the text null). One NULL argument gives the columns and no
// rows, which is how the columns of a function are learnt without a
// document.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "sql/executor/query_result.h"
#include "sql/json/cancel_poll.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

bool is_set_returning_function(std::string_view name);

std::expected<QueryResult, SqlError> execute_set_returning_function(std::string_view name,
                                                                    std::span<const Value> arguments,
                                                                    const json::CancelFlag* cancel);

}  // namespace roz::sql
