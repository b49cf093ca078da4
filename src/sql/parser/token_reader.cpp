#include "sql/parser/token_reader.h"

#include "platform/fatal.h"

namespace roz::sql::parser {

TokenReader::TokenReader(std::vector<Token> tokens, const Dialect& dialect)
    : tokens_(std::move(tokens)), dialect_(dialect) {
  platform::check(!tokens_.empty() && tokens_.back().kind == TokenKind::Eof,
                  "TokenReader: token stream must end with Eof");
}

bool TokenReader::parse_keywords(std::initializer_list<Keyword> keywords) {
  std::size_t i = 0;
  for (Keyword k : keywords) {
    if (!peek(i).is(k)) return false;
    ++i;
  }
  pos_ += i;
  tokens_read_ += i;
  return true;
}

std::optional<Keyword> TokenReader::parse_one_of(std::initializer_list<Keyword> keywords) {
  for (Keyword k : keywords) {
    if (parse_keyword(k)) return k;
  }
  return std::nullopt;
}

std::expected<void, ParseError> TokenReader::expect_keyword(Keyword keyword) {
  if (parse_keyword(keyword)) return {};
  return std::unexpected(error_expected(keyword_text(keyword)));
}

std::expected<void, ParseError> TokenReader::expect(Sym sym) {
  if (consume(sym)) return {};
  return std::unexpected(error_expected("'" + std::string(symbol_text(sym)) + "'"));
}

std::expected<void, ParseError> TokenReader::expect_end() {
  if (at_end()) return {};
  return std::unexpected(error_expected("end of input"));
}

std::expected<Ident, ParseError> TokenReader::parse_identifier() {
  const Token& t = peek();
  if (t.kind == TokenKind::Word && (t.quote != 0 || !is_reserved(t.keyword))) {
    next();
    return Ident{t.text, t.quote};
  }
  return std::unexpected(error_expected("an identifier"));
}

std::expected<Ident, ParseError> TokenReader::parse_any_word() {
  const Token& t = peek();
  if (t.kind == TokenKind::Word) {
    next();
    return Ident{t.text, t.quote};
  }
  return std::unexpected(error_expected("an identifier"));
}

std::expected<ObjectName, ParseError> TokenReader::parse_object_name() {
  ObjectName name;
  auto first = parse_identifier();
  if (!first) return std::unexpected(first.error());
  name.parts.push_back(std::move(*first));
  while (peek().is(Sym::Period) && peek(1).kind == TokenKind::Word) {
    next();
    name.parts.push_back(Ident{peek().text, peek().quote});
    next();
  }
  return name;
}

std::string TokenReader::describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::Eof: return "end of input";
    case TokenKind::Word:
      if (t.quote) return std::string(1, t.quote) + t.text + std::string(1, t.quote);
      return "'" + t.text + "'";
    case TokenKind::String: return "string '" + t.text + "'";
    case TokenKind::Number: return "number " + t.text;
    case TokenKind::Placeholder: return "placeholder " + t.text;
    case TokenKind::Symbol: return "'" + t.text + "'";
  }
  return t.text;
}

ParseError TokenReader::error_at(const Token& token, std::string message) const {
  return ParseError{ParseError::Kind::Syntax, std::move(message), token.line, token.column};
}

ParseError TokenReader::error_expected(std::string_view what) const {
  return error_at(peek(), "expected " + std::string(what) + ", found " + describe(peek()));
}

}  // namespace roz::sql::parser
