#include "sql/parser/syntax_statement.h"

// Equality and destruction reach into every part of the tree.
#include "sql/parser/syntax_tree.h"

namespace roz::sql::parser {

bool OtherStatement::operator==(const OtherStatement& o) const { return same_tokens(tokens, o.tokens); }

std::string explain_format_text(const Explain& explain) {
  if (!explain.format) return {};
  return std::string("FORMAT") + (explain.format_assignment ? "=" : " ") + explain.format->value;
}

}  // namespace roz::sql::parser
