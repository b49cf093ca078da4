// The literal-key path: clients that write the key into the text of a
// point or range statement (`SELECT ... WHERE id = 5`, `UPDATE ... WHERE
// id >= 5 AND id < 105`, `DELETE ... WHERE k1 = 5 AND k2 = 7`) make a new
// text per key, which the statement cache would parse and plan afresh each
// time. `match_literal_where` recognises a SELECT, UPDATE or DELETE text that
// ends in a WHERE of one or more `name OP integer` comparisons (OP one of =,
// <, <=, >, >=) joined by AND, and
// rewrites those integers into numbered placeholders; one cache entry (and
// its compiled plan) then serves every text that differs only in them, the
// integers bound as parameters.
//
// The recogniser reads the text exactly as given (keywords in any case) and
// is sure of what it takes: a quote, a placeholder, a comment, a statement
// separator before the end, a WHERE inside parentheses, an integer with a
// leading zero or beyond the 64-bit range, anything after the comparisons
// (ORDER BY, LIMIT, RETURNING, ...) is no match, and the text takes the
// general path unchanged. The caller's own text also runs when the
// parameterised form might mean something else: unless every compared name
// is an INTEGER column of the one stored table the statement reads or
// writes, or when the schema has a feature a parameter must not meet (as
// for the literal-INSERT path). The decision is kept per cache entry and
// schema generation, and a rewritten text that does not parse runs as
// written, so its errors are the text's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "sql/connection/connection_state.h"
#include "sql/connection/statement_execution.h"
#include "sql/types/value.h"

namespace roz::sql {

std::optional<LiteralWhere> match_literal_where(std::string_view sql);
// The same into `out`, whose buffers it reuses; false (and `out` left in
// no particular state) when the text is no match.
bool match_literal_where(std::string_view sql, LiteralWhere& out);

// Runs a recognised text: the cached parameterised statement, or the
// caller's text when that form may not stand for it.
StatementResult run_literal_where_text(ConnectionState& state, core::Database& database, std::string_view sql,
                                       const LiteralWhere& match);

}  // namespace roz::sql
