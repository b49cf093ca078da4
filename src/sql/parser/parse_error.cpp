#include "sql/parser/parse_error.h"

namespace roz::sql::parser {

std::string ParseError::to_string() const {
  if (kind == Kind::RecursionLimit) return "recursion limit exceeded";
  return message + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

ParseError recursion_limit_error() {
  return ParseError{ParseError::Kind::RecursionLimit, "recursion limit exceeded", 0, 0};
}

}  // namespace roz::sql::parser
