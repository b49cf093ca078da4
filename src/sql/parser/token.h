// One lexical token of SQL text.
//
// Tokens own their text: for words the text as written (without quotes for
// quoted identifiers), for strings the value after escape processing, for
// numbers the digits with any "_" separators removed, for symbols the
// symbol's spelling. White space and comments are not tokens; each token
// records whether white space (and whether a line feed) came before it,
// which the few adjacency rules of the grammar need, and the text of an
// optimizer hint (a "/*+ ... */" comment) right before it, which the
// grammar keeps after SELECT, INSERT, UPDATE and DELETE and otherwise
// treats as the comment it is. A token stream always ends with one `Eof`
// token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/keyword.h"

namespace roz::sql::parser {

enum class TokenKind : std::uint8_t {
  Word,         // identifier or keyword, quoted or not
  Number,       // numeric literal
  String,       // any string literal, see StringKind
  Placeholder,  // $1, $name, $ (the text includes the "$")
  Symbol,       // operator or punctuation, see Sym
  Eof,
};

enum class StringKind : std::uint8_t {
  Single,    // '...'
  Dollar,    // $tag$...$tag$
  Escaped,   // E'...'
  Unicode,   // U&'...'
  National,  // N'...'
  Hex,       // X'...'
  Bit,       // B'...'
};

// Operators and punctuation. The spelling of each is `symbol_text`.
enum class Sym : std::uint8_t {
  None,
  Comma, Semicolon, LParen, RParen, LBracket, RBracket, Period, Colon, DoubleColon,
  Assign,          // :=
  Arrow,           // =>  (named argument)
  Plus, Minus, Star, Slash, DoubleSlash, Percent, Caret,
  Eq, DoubleEq, NotEq, BangEq, Lt, Gt, LtEq, GtEq, Spaceship,
  Concat,          // ||
  Pipe, Amp, Hash, Tilde, Bang, DoubleBang, At,
  ShiftLeft, ShiftRight, Overlap,  // << >> &&
  JsonArrow, JsonLongArrow,        // -> ->>
  HashArrow, HashLongArrow,        // #> #>>
  HashMinus,                       // #-
  AtArrow, ArrowAt,                // @> <@
  AtQuestion, AtAt,                // @? @@
  Question, QuestionPipe, QuestionAmp,  // ? ?| ?&
  TildeStar, BangTilde, BangTildeStar,  // ~* !~ !~*
  DoubleTilde, DoubleTildeStar, BangDoubleTilde, BangDoubleTildeStar,  // ~~ ~~* !~~ !~~*
  CaretAt,                         // ^@
  SquareRoot, CubeRoot,            // |/ ||/
  Distance,                        // <->
  // The remaining geometric operators.
  DoubleHash, AmpLt, AmpGt, ShiftLeftPipe, PipeShiftRight, AmpLtPipe, PipeAmpGt,
  LtCaret, GtCaret, QuestionHash, QuestionMinus, QuestionMinusPipe, QuestionDoublePipe,
  TildeEq, AtMinusAt, ShiftLeftEq, ShiftRightEq,
  PipeGt,                          // |>  (pipe syntax of the generic dialect)
};

std::string_view symbol_text(Sym sym);

struct Token {
  TokenKind kind = TokenKind::Eof;
  Sym sym = Sym::None;
  Keyword keyword = Keyword::None;   // Word tokens without quotes only
  StringKind string_kind = StringKind::Single;
  char quote = 0;                    // Word: '"' or '`' when quoted
  bool space_before = false;
  bool newline_before = false;
  std::uint32_t line = 1;            // 1-based position of the first character
  std::uint32_t column = 1;          // in characters (code points)
  std::uint32_t offset = 0;          // byte offset of the first character
  std::uint32_t end = 0;             // byte offset just past the token
  std::string text;
  std::string tag;                   // dollar-quote tag
  std::optional<std::string> hint;   // the text between "/*+" and "*/" of a hint before it

  bool is(Sym s) const { return kind == TokenKind::Symbol && sym == s; }
  bool is(Keyword k) const { return kind == TokenKind::Word && keyword == k; }
  bool is_word() const { return kind == TokenKind::Word; }
  bool is_unquoted_word() const { return kind == TokenKind::Word && quote == 0; }
};

// Two token lists are equal when kind, symbol, text, quoting and string kind
// agree (positions and spacing are not part of the tree).
bool same_tokens(const std::vector<Token>& a, const std::vector<Token>& b);

}  // namespace roz::sql::parser
