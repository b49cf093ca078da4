// The parser-level half of the statement parsing pipeline.
//
// Text becomes statements in these steps: the statements the grammar does
// not cover (REFRESH MATERIALIZED VIEW, REINDEX) are recognised in the text
// by hand; a pre-pass removes a trailing WITH NO DATA from materialised-view
// definitions; the rest is parsed with the system's dialect and, when that
// fails, once more with the generic dialect (the error reported is always
// the system dialect's). The results here are syntax trees, or finished
// statements for the two read by hand; converting the trees into the
// engine's statements, and the scope check, follow in the front end. Failures are `SqlError` values: Parse for
// malformed text, Unsupported for forms refused by name.
//
// All functions are pure and may run on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/parser/parse_error.h"
#include "sql/parser/syntax_tree.h"
#include "sql/types/sql_error.h"
#include "sql/stmt/statement.h"

namespace roz::sql {

// A statement before conversion: the syntax tree, or a statement that was
// read by hand (REFRESH MATERIALIZED VIEW, REINDEX) and needs none.
using ParsedStatement = std::variant<parser::Statement, Statement>;

// REFRESH MATERIALIZED VIEW [CONCURRENTLY] name (the name lower-cased) or
// REINDEX [DATABASE] | REINDEX [TABLE | INDEX] name; none for any other text.
// A NUL byte anywhere in the text is the parser's error, as for any text.
std::expected<std::optional<Statement>, SqlError> parse_custom_statement(std::string_view sql);

// The system's dialect, then the generic one; the first error on failure.
std::expected<std::vector<parser::Statement>, parser::ParseError> parse_with_dialect_fallback(std::string_view sql);

// "sql parser error: {}" for a facility error.
SqlError parser_error(const parser::ParseError& error);

// One statement: exactly one must result ("empty SQL", "multiple
// statements" otherwise). A materialised view whose WITH NO DATA the
// pre-pass removed has `with_data` false in its tree.
std::expected<ParsedStatement, SqlError> parse_statement_syntax(std::string_view sql);

// A script, in order. The range-by-range pieces are exposed for callers
// that convert each range's statements before parsing the next (so that a
// conversion error in an earlier statement wins over a parse error in a
// later one): `split_statement_ranges` over `strip_with_no_data(sql).text`,
// then `parse_script_range` on each range, then `apply_with_no_data`.
std::expected<std::vector<ParsedStatement>, SqlError> parse_script_range(std::string_view range);
void apply_with_no_data(std::vector<ParsedStatement>& statements, const std::vector<bool>& with_no_data);
std::expected<std::vector<ParsedStatement>, SqlError> parse_script_syntax(std::string_view sql);

}  // namespace roz::sql
