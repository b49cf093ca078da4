// Reading a token stream one token at a time.
//
// The reader owns the tokens of one text (always ending in an `Eof` token)
// and a cursor into them. It offers the small readers a hand-written
// statement needs (a keyword, a name, the end of input), each returning a
// `ParseError` that names what was expected and what was found, at the
// position of the token found. The parser is built on it; statements read
// by hand (REINDEX) use it directly.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser/dialect.h"
#include "sql/parser/parse_error.h"
#include "sql/parser/syntax_tree.h"
#include "sql/parser/token.h"

namespace roz::sql::parser {

class TokenReader {
 public:
  TokenReader(std::vector<Token> tokens, const Dialect& dialect);

  const Dialect& dialect() const { return dialect_; }

  const Token& peek(std::size_t ahead = 0) const {
    std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  const Token& next() {
    const Token& t = peek();
    if (pos_ + 1 < tokens_.size()) ++pos_;
    ++tokens_read_;
    return t;
  }
  bool at_end() const { return peek().kind == TokenKind::Eof; }
  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }
  // Tokens consumed so far, counting a token again each time it is read
  // once more after a rewind: the measure of the reader's work.
  std::size_t tokens_read() const { return tokens_read_; }

  // Consume the next token when it is the keyword (unquoted) or the symbol.
  bool parse_keyword(Keyword keyword) {
    if (!peek().is(keyword)) return false;
    next();
    return true;
  }
  bool parse_keywords(std::initializer_list<Keyword> keywords);  // all in a row, or none
  std::optional<Keyword> parse_one_of(std::initializer_list<Keyword> keywords);
  bool consume(Sym sym) {
    if (!peek().is(sym)) return false;
    next();
    return true;
  }
  bool peek_keyword(Keyword keyword, std::size_t ahead = 0) const { return peek(ahead).is(keyword); }

  std::expected<void, ParseError> expect_keyword(Keyword keyword);
  std::expected<void, ParseError> expect(Sym sym);
  std::expected<void, ParseError> expect_end();

  // A name: a quoted identifier or an unquoted word that is not reserved.
  std::expected<Ident, ParseError> parse_identifier();
  // Any word, reserved or not (labels after AS, option names).
  std::expected<Ident, ParseError> parse_any_word();
  // name(.name)*; parts after the first may be any word.
  std::expected<ObjectName, ParseError> parse_object_name();

  // "expected {what}, found {the next token}" at the next token.
  ParseError error_expected(std::string_view what) const;
  ParseError error_at(const Token& token, std::string message) const;

  // How a token is shown in messages: 'FROM', '(', end of input.
  static std::string describe(const Token& token);

 protected:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::size_t tokens_read_ = 0;
  const Dialect& dialect_;
};

}  // namespace roz::sql::parser
