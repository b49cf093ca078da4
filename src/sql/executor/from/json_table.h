// JSON_TABLE in FROM: a JSON document turned into rows.
//
// The row path (the simple `$` paths: keys, positions, `[*]`) picks items
// out of the document; a trailing `[*]` also unwraps one more level of
// arrays. Each item gives at least one row: a column takes the first match
// of its own path in the item (NULL for none or a JSON null) converted to
// its type, an EXISTS column whether its path matches, an ORDINALITY column
// the item's number from 1, and a NESTED path multiplies the item's rows by
// its matches (none gives one row of NULLs in its columns); sibling NESTED
// paths combine as a Cartesian product, the last one varying fastest.
// Conversions: INTEGER and REAL take numbers whose text fits ("JSON_TABLE:
// number not i64" / "not f64"), TEXT strings as they are, BOOLEAN booleans,
// JSON and JSONB any value; anything else goes through the text cast, whose
// failure is "JSON_TABLE: cannot coerce value to {type}". The first error
// ends the whole evaluation.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "sql/executor/query_result.h"
#include "sql/json/cancel_poll.h"
#include "sql/stmt/query.h"
#include "sql/types/sql_error.h"

namespace roz::sql {

std::expected<QueryResult, SqlError> execute_json_table(const JsonTableSpec& spec, const json::CancelFlag* cancel);

std::vector<std::string> json_table_column_names(const std::vector<JsonTableColumn>& columns);

}  // namespace roz::sql
