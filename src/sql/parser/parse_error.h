// The error of the SQL tokenizer and parser.
//
// A malformed text yields one `ParseError` naming what was wrong and where
// (1-based line and column of the offending token, columns counted in
// characters). Hitting the nesting limit is its own kind, whose message is
// exactly "recursion limit exceeded" and carries no position.
#pragma once

#include <cstdint>
#include <string>

namespace roz::sql::parser {

struct ParseError {
  enum class Kind : std::uint8_t { Tokenizer, Syntax, RecursionLimit };

  Kind kind = Kind::Syntax;
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "{message} at line {line}, column {column}", or "recursion limit exceeded".
  std::string to_string() const;
};

ParseError recursion_limit_error();

}  // namespace roz::sql::parser
