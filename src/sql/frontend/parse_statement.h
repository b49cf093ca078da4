// The doors through which SQL text enters the engine as statements.
//
// `parse_statement` takes one statement, `split_and_parse_script` a script of
// statements separated by semicolons. Both run the whole front end: the
// statements read by hand (REFRESH MATERIALIZED VIEW, REINDEX), the WITH NO
// DATA pre-pass, the parse in the system's dialect with the generic second
// chance, the conversion into the engine's `Statement`s, and the qualifier
// scope check. `lenient` is false for text a client sent and true for
// definition text the engine stored and reads again (view and trigger
// bodies), whose qualifiers are then left as they are when they resolve to
// nothing.
//
// A script is parsed and converted completely before anything is returned:
// an error anywhere yields that error (the first in text order) and no
// statement. Both functions are pure and may run on any thread.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "sql/types/sql_error.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

std::expected<Statement, SqlError> parse_statement(std::string_view sql, bool lenient);

std::expected<std::vector<Statement>, SqlError> split_and_parse_script(std::string_view sql, bool lenient);

}  // namespace roz::sql
