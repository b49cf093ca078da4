// The SQL parser: text to syntax tree under a dialect.
//
// A recursive-descent parser for statements and queries with Pratt
// (binding-strength) parsing of expressions. A text is a list of
// statements separated by semicolons (empty ones skipped; a semicolon is
// required between two statements). Nesting (parentheses, brackets,
// subqueries, CASE, prefix operators, statements inside statements) is
// limited to `kNestingLimit` levels; deeper text fails with the error
// "recursion limit exceeded". The same error comes earlier on a thread whose
// stack would not hold the levels, and the parser leaves stack over for the
// stages that walk its tree afterwards. Chains of operators of any length
// are built with loops, never with recursion.
//
// Parsing takes time proportional to the length of the text: where a
// parenthesis may open a query or an expression (or a join), the tokens
// after it decide, and nothing already read is parsed a second time.
//
// The parser is a pure function of its input; it may run on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_error.h"
#include "sql/parser/syntax_tree.h"

namespace roz::sql::parser {

// As deep as PostgreSQL answers every such nesting; the stages after the
// parser hold this many levels on a thread of the usual 8 MiB stack.
constexpr int kNestingLimit = 1000;

// The work one parse did, for checking that it stays proportional to the
// text: tokens consumed, a token counted again each time it is read anew.
struct ParseWork {
  std::size_t tokens_read = 0;
};

// `work`, when given, receives the parse's work, also when it fails.
std::expected<std::vector<Statement>, ParseError> parse_sql(std::string_view sql, const Dialect& dialect,
                                                            ParseWork* work = nullptr);

// One expression, the whole text (stored DEFAULT, CHECK and index texts).
std::expected<Expr, ParseError> parse_expression(std::string_view sql, const Dialect& dialect);

}  // namespace roz::sql::parser
