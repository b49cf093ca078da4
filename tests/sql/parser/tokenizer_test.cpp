#include "sql/parser/tokenizer.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace roz::sql::parser {
namespace {

// Tokens rendered as "kind:text" for compact expectations.
std::string shape(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::Eof) break;
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case TokenKind::Word: out += t.quote ? std::string("q") + t.quote + ":" : "w:"; break;
      case TokenKind::Number: out += "n:"; break;
      case TokenKind::String: out += "s" + std::to_string(static_cast<int>(t.string_kind)) + ":"; break;
      case TokenKind::Placeholder: out += "p:"; break;
      case TokenKind::Symbol: out += "y:"; break;
      case TokenKind::Eof: break;
    }
    out += t.text;
  }
  return out;
}

std::string lex(std::string_view sql, const Dialect& d = kestrix_dialect()) {
  auto tokens = tokenize(sql, d);
  if (!tokens) return "error: " + tokens.error().to_string();
  return shape(*tokens);
}

TEST(Tokenizer, LexicalRulesOfTheDialect) {
  struct Case {
    const char* sql;
    const char* tokens;
  };
  const Case cases[] = {
      // Underscores between digits are dropped before the number is read.
      {"1_000_000 1.5e3 .5 1e-3 1_5.2_5", "n:1000000 n:1.5e3 n:.5 n:1e-3 n:15.25"},
      {"1_ 1__0 1e", "n:1 w:_ n:1 w:__0 n:1 w:e"},
      // Identifiers: "$" inside, non-ASCII start, quoted with doubled quotes.
      {"a$b _x \xC3\xA9t\xC3\xA9 \"We\"\"ird\" \"\"", "w:a$b w:_x w:\xC3\xA9t\xC3\xA9 q\":We\"ird q\":"},
      // <#> is "<" then "#>"; @@_tz is "@@" then a word.
      {"a<#>b a < #> b a@@_tz b", "w:a y:< y:#> w:b w:a y:< y:#> w:b w:a y:@@ w:_tz w:b"},
      {"a<->b a<-1 a->>'k' a||b a::int a!=b", "w:a y:<-> w:b w:a y:< y:- n:1 w:a y:->> s0:k w:a y:|| w:b w:a y::: w:int w:a y:!= w:b"},
      // Strings: a backslash is ordinary in '...', escapes work in E'...'.
      {"'it''s' 'a\\n' E'a\\nb\\x41\\u00e9\\'' U&'\\0041\\+01F600' N'n' X'FF' B'101'",
       "s0:it's s0:a\\n s2:a\nbA\xC3\xA9' s3:A\xF0\x9F\x98\x80 s4:n s5:FF s6:101"},
      // U&"..." is an identifier with the escapes of U&'...'; UESCAPE names
      // another escape character for either.
      {"U&\"d\\0061t\" u&\"a\\\\b\"\"c\" U&'d!0061t!!' UESCAPE '!' U&\"x#+01F600\" /* c */ uescape '#' U&'y' AS uescape",
       "q\":dat q\":a\\b\"c s3:dat! q\":x\xF0\x9F\x98\x80 s3:y w:AS w:uescape"},
      // Dollar quotes versus placeholders.
      {"$$a;b$$ $t$x$$y$t$ $1 $x $ $+1 $- $1-1", "s1:a;b s1:x$$y p:$1 p:$x p:$ p:$+1 p:$- p:$1 y:- n:1"},
      // Nested block comments and line comments are skipped.
      {"a /* x /* y */ z */ b -- c\n d", "w:a w:b w:d"},
      // Adjacent strings separated by a line feed are one string.
      {"'a'\n'b' 'c' 'd'", "s0:ab s0:c s0:d"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.sql), c.tokens) << c.sql;
}

TEST(Tokenizer, BacktickQuotesOnlyInTheGenericDialect) {
  EXPECT_EQ(lex("`a``b`", generic_dialect()), "q`:a`b");
  EXPECT_EQ(lex("`a`"), "error: unexpected character '`' at line 1, column 1");
}

TEST(Tokenizer, KeywordsIgnoreCaseButNotQuotes) {
  auto tokens = tokenize("select \"select\" SeLeCt selects", kestrix_dialect());
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)[0].keyword, Keyword::SELECT);
  EXPECT_EQ((*tokens)[1].keyword, Keyword::None);
  EXPECT_EQ((*tokens)[2].keyword, Keyword::SELECT);
  EXPECT_EQ((*tokens)[3].keyword, Keyword::None);
  EXPECT_TRUE(keyword_list_is_sorted());
  EXPECT_EQ(lookup_keyword("null"), Keyword::NULL_);
  EXPECT_EQ(keyword_text(Keyword::NULL_), "NULL");
}

TEST(Tokenizer, MalformedTextIsAnErrorWithItsPosition) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view sql;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT 'abc", "unterminated string literal at line 1, column 8"},
      {"SELECT\n  \"abc", "unterminated quoted identifier at line 2, column 3"},
      {"SELECT $a$ x", "unterminated dollar-quoted string at line 1, column 8"},
      {"SELECT 1 /* /* */", "unterminated block comment at line 1, column 10"},
      {"SELECT E'\\x'", "invalid hexadecimal escape in escape string at line 1, column 8"},
      {"SELECT E'\\0'", "invalid null character in escape string at line 1, column 8"},
      {"SELECT E'\\uD800'", "invalid Unicode surrogate pair in escape string at line 1, column 8"},
      {"SELECT E'\\xff'", "invalid byte sequence in escape string at line 1, column 8"},
      {"SELECT U&'\\00'", "invalid Unicode escape in string at line 1, column 8"},
      {"SELECT \xC3\xA9, \\", "unexpected character '\\' at line 1, column 11"},
      {"SELECT U&\"\\00\"", "invalid Unicode escape in identifier at line 1, column 8"},
      {"SELECT U&\"x", "unterminated quoted identifier at line 1, column 8"},
      {"SELECT U&'x' UESCAPE x", "UESCAPE must be followed by a simple string literal at line 1, column 22"},
      {"SELECT U&'x' UESCAPE '+'", "invalid Unicode escape character at line 1, column 22"},
      {"SELECT U&'x' UESCAPE 'ab'", "invalid Unicode escape character at line 1, column 22"},
      {"SELECT B'102'", "\"2\" is not a valid binary digit at line 1, column 8"},
      {"SELECT X'0G'", "\"G\" is not a valid hexadecimal digit at line 1, column 8"},
      {"SELECT x'\xC3\xA9'", "\"\xC3\xA9\" is not a valid hexadecimal digit at line 1, column 8"},
      // A NUL byte is refused outside string constants, wherever it stands.
      {"SELECT 'a\0b', \"\0\""sv, "invalid null character in SQL text at line 1, column 16"},
      {"SELECT\n  \"\0\""sv, "invalid null character in SQL text at line 2, column 4"},
      {"SELECT U&\"a\0\""sv, "invalid null character in SQL text at line 1, column 12"},
      {"SELECT $$\xC3\xA9\0$$ -- \0"sv, "invalid null character in SQL text at line 1, column 18"},
      {"SELECT 1 /* \0 */"sv, "invalid null character in SQL text at line 1, column 13"},
      {"SELECT 'a'\n-- \0\n'b'"sv, "invalid null character in SQL text at line 2, column 4"},
      {"SELECT 1 \0"sv, "invalid null character in SQL text at line 1, column 10"},
      {"\0"sv, "invalid null character in SQL text at line 1, column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.sql), std::string("error: ") + c.error) << c.sql;
}

// Inside every string constant a NUL byte is data, as when bound as a
// parameter; the escape that would write one stays refused.
TEST(Tokenizer, NulIsDataInsideStringConstants) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view sql;
    std::string_view tokens;
  } cases[] = {
      {"'a\0b'"sv, "s0:a\0b"sv},
      {"'\0', '\0\0'"sv, "s0:\0 y:, s0:\0\0"sv},
      {"E'\0\\n'"sv, "s2:\0\n"sv},
      {"N'\0'"sv, "s4:\0"sv},
      {"U&'\0\\0041'"sv, "s3:\0A"sv},
      {"$t$\0;$t$"sv, "s1:\0;"sv},
      {"'a\0'\n'b'"sv, "s0:a\0b"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.sql), c.tokens) << c.sql;
}

TEST(Tokenizer, PositionsCountCharactersAndRecordSpacing) {
  auto tokens = tokenize("\xC3\xA9\xC3\xA9 :x\n  a", kestrix_dialect());
  ASSERT_TRUE(tokens);
  const auto& t = *tokens;
  EXPECT_EQ(t[1].column, 4u);
  EXPECT_TRUE(t[1].space_before);
  EXPECT_FALSE(t[2].space_before);  // the word right after ":"
  EXPECT_EQ(t[3].line, 2u);
  EXPECT_EQ(t[3].column, 3u);
  EXPECT_TRUE(t[3].newline_before);
  EXPECT_EQ(t.back().kind, TokenKind::Eof);
}

// The token list grows with the tokens read, not with the text's length:
// a literal of megabytes is one token in a small list.
TEST(Tokenizer, ReservesByTokensNotByTheLengthOfALiteral) {
  const std::string literal(8 << 20, 'x');
  auto tokens = tokenize("SELECT '" + literal + "'", kestrix_dialect());
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 3u);
  EXPECT_EQ((*tokens)[1].text.size(), literal.size());
  EXPECT_LE(tokens->capacity(), 4096u);
}

}  // namespace
}  // namespace roz::sql::parser
