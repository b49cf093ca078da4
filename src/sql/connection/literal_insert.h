// The literal-INSERT path: clients that write their values into the text
// of a single-row INSERT make a new text per row, which the statement cache
// would parse afresh each time. `match_literal_insert` recognises such a
// text (INSERT INTO ... VALUES (...) of plain literals only: strings,
// decimal numbers, TRUE, FALSE, NULL) and rewrites it into the same text with
// numbered placeholders; one cache entry then serves every such INSERT with
// the same text up to VALUES and the same number of values, the literals
// bound as parameters.
//
// The recogniser reads the text exactly as given (keywords in any case):
// anything it is not sure of (an expression, a cast, a placeholder, a second
// row, RETURNING, an integer out of range, text before INSERT) is no match,
// and the text takes the general path unchanged. When the schema has a
// feature the parameterised form must not meet (an enabled trigger, or a
// DEFAULT, CHECK or GENERATED expression holding a parameter or a
// subquery), the caller's own text runs instead; the decision is kept per
// cache entry and schema generation.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/connection/statement_execution.h"
#include "sql/types/value.h"

namespace roz::sql {

struct LiteralInsert {
  std::string rewritten;      // up to and including VALUES, then " ($1, $2, ...)"
  std::vector<Value> values;  // one per literal, in order
};

std::optional<LiteralInsert> match_literal_insert(std::string_view sql);

// True when the parameterised INSERT must not be used with this schema.
bool schema_requires_general_insert(const SchemaCache& schema);

// Runs a recognised INSERT: the cached parameterised statement, or the
// caller's text when the schema refuses that form.
StatementResult run_literal_insert_text(ConnectionState& state, core::Database& database, std::string_view sql,
                                        const LiteralInsert& insert);

}  // namespace roz::sql
