// The literal texts of full-text values: what CAST of a text to TSVECTOR or
// TSQUERY reads, and the writers of a form that reads back into exactly the
// stored value (the display form reads back into an equal value, but joins
// a chain of one operator from the left).
//
// A tsvector literal is a list of lexemes apart by white space, each quoted
// ('...', where '' and a backslash before a character stand for that
// character) or bare (running to white space or ":", a backslash escaping
// the next character), each optionally followed by ":" and its positions
// joined by "," without spaces: a number and an optional weight letter A to
// D ("*" is taken and ignored). Position 0 is refused, one above 16383 is
// 16383, and a lexeme given twice has its positions merged. The stored
// value's mark that a position was dropped has no text.
//
// A tsquery literal is read by the tsquery parser in its literal syntax,
// lexemes kept as written. Neither reader lower-cases or stems.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sql/fts/fts_cancel.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::fts {

std::expected<Value, SqlError> parse_tsvector_literal(std::string_view text, const CancelFlag* cancel);

// One lexeme of either literal, read from `pos`, which it moves past it:
// quoted, with `closed` telling whether the closing quote came, or bare,
// running to white space or a character of `stops`. The escapes are
// resolved; an empty text is the caller's to refuse. `kind` ("tsvector",
// "tsquery") names the literal in the error of a backslash that ends it.
struct LiteralLexeme {
  std::string text;
  bool quoted = false;
  bool closed = false;
};
std::expected<LiteralLexeme, SqlError> read_literal_lexeme(std::string_view input, std::size_t& pos,
                                                           std::string_view stops, std::string_view kind,
                                                           FtsPoll& poll);
std::expected<Value, SqlError> parse_tsquery_literal(std::string_view text, const CancelFlag* cancel);

// Every lexeme quoted, with ' and \ escaped as the readers take them. A
// stored value that does not decode, or a lexeme that is not UTF-8, has no
// such text: its error.
std::expected<std::string, SqlError> format_tsvector_literal(std::span<const std::uint8_t> bytes);
// The display form, with brackets also wherever the parser would otherwise
// join the operands differently.
std::expected<std::string, SqlError> format_tsquery_literal(std::span<const std::uint8_t> bytes);

}  // namespace roz::sql::fts
