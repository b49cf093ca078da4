// The literal texts of full-text values: what CAST of a text reads (the
// values PostgreSQL 15 gives for the same texts, shown in the display
// form), what it refuses, and the writers' texts, which read back into the
// very value written, also where the display form would not.
#include "sql/fts/fts_literals.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/fts/tsquery_construction.h"
#include "sql/fts/tsquery_parser.h"

namespace roz::sql::fts {
namespace {

using namespace testing;

std::string read_tsvector(std::string_view text) {
  auto value = parse_tsvector_literal(text, nullptr);
  if (!value) return "ERROR " + value.error().message();
  return tsv_text(value->as_bytes());
}

std::string read_tsquery(std::string_view text) {
  auto value = parse_tsquery_literal(text, nullptr);
  if (!value) return "ERROR " + value.error().message();
  return format_tsquery(value->as_bytes());
}

std::vector<std::uint8_t> bytes_of(const Value& value) {
  return std::vector<std::uint8_t>(value.as_bytes().begin(), value.as_bytes().end());
}

TEST(FtsLiterals, TsVectorTexts) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {"'fox':3 'quick':2", "'fox':3 'quick':2"},
      {"a:1 a:2 b c:3A,1B", "'a':1,2 'b' 'c':1B,3A"},
      {"b:2 a:1", "'a':1 'b':2"},
      // Escapes, which the display form writes back.
      {"'o''brien':1 'a\\\\b' 'x y'", "'a\\\\b' 'o''brien':1 'x y'"},
      {"a\\ b", "'a b'"},
      {"ab'c", "'ab''c'"},
      {"'ab'c", "'ab' 'c'"},
      {"ab:1 ,2", "',2' 'ab':1"},
      {"a:20000", "'a':16383"},
      {"a:01 b:1d c:1*", "'a':1 'b':1 'c':1"},
      {"", ""},
      {" \t ", ""},
      {"''", "ERROR invalid value: syntax error in tsvector at byte offset 0"},
      {"'open", "ERROR invalid value: syntax error in tsvector at byte offset 0"},
      {"a:0", "ERROR invalid value: tsvector position 0 at byte offset 2 is out of range (1 to 16383)"},
      {"a:1x", "ERROR invalid value: syntax error in tsvector at byte offset 3"},
      {"a:1AB", "ERROR invalid value: syntax error in tsvector at byte offset 4"},
      {"a:", "ERROR invalid value: syntax error in tsvector at byte offset 2"},
      {"a:1, 2", "ERROR invalid value: syntax error in tsvector at byte offset 4"},
      {"'a':1'b':2", "ERROR invalid value: syntax error in tsvector at byte offset 5"},
      {"a\\", "ERROR invalid value: a backslash ends the tsvector text: there is no character for it to escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tsvector(c.text), c.value) << c.text;
}

TEST(FtsLiterals, TsQueryTexts) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {"'fox' & 'quick'", "'fox' & 'quick'"},
      // Kept as written: neither lower-cased nor stemmed.
      {"Fox & QUICKLY", "'Fox' & 'QUICKLY'"},
      {"'a''b' | 'a\\'b'", "'a''b' | 'a''b'"},
      {"a\\&b", "'a&b'"},
      {"ab-cd", "'ab-cd'"},
      {"'new york' <-> city", "'new york' <-> 'city'"},
      {"a:* & b:ab* & c:D", "'a':* & 'b':*AB & 'c':D"},
      {"a <0> b", "'a' <0> 'b'"},
      // No lexeme at all is the empty query, written as nothing.
      {"", ""},
      {" \t", ""},
      {"a & ", "ERROR invalid value: expected lexeme at: "},
      {"a b", "ERROR invalid value: unexpected trailing input in tsquery: b"},
      {"''", "ERROR invalid value: empty lexeme in tsquery"},
      {"'a", "ERROR invalid value: unterminated quoted lexeme in tsquery"},
      {"a\\", "ERROR invalid value: a backslash ends the tsquery text: there is no character for it to escape"},
      {"a <16384> b", "ERROR invalid value: phrase distance 16384 out of range 0..=16383"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tsquery(c.text), c.value) << c.text;
  // TO_TSQUERY's syntax is unchanged: no escapes, no distance 0.
  EXPECT_EQ(error_of(parse_tsquery("a <0> b", nullptr)), "invalid value: phrase distance 0 out of range 1..=16383");
}

TEST(FtsLiterals, TheTsVectorWriterReadsBackIntoTheSameValue) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string literal;
  } cases[] = {
      {tsv("fox:3 quick:2"), "'fox':3 'quick':2"},
      {tsv("o'brien:1A,3 a\\b:2B,9C bare"), "'a\\\\b':2B,9C 'bare' 'o''brien':1A,3"},
      {tsv(""), ""},
  };
  for (const auto& c : cases) {
    auto literal = format_tsvector_literal(c.bytes);
    ASSERT_TRUE(literal.has_value()) << literal.error().message();
    EXPECT_EQ(*literal, c.literal);
    auto read = parse_tsvector_literal(*literal, nullptr);
    ASSERT_TRUE(read.has_value()) << *literal << ": " << read.error().message();
    EXPECT_EQ(bytes_of(*read), c.bytes) << *literal;
  }
  TsVectorBuilder bad;
  ASSERT_TRUE(bad.add_lexeme("ok").has_value());
  ASSERT_TRUE(bad.add_lexeme("l\xff").has_value());
  EXPECT_EQ(error_of(format_tsvector_literal(encode_tsvector(std::move(bad)))),
            "invalid value: TSVECTOR lexeme is not valid UTF-8 at byte 1");
  EXPECT_EQ(error_of(format_tsvector_literal(std::vector<std::uint8_t>{0, 1, 0})),
            "invalid value: truncated tsvector header");
}

TEST(FtsLiterals, TheTsQueryWriterBracketsWhatTheParserWouldJoinOtherwise) {
  struct Case {
    TsQueryTree tree;
    std::string literal;
  };
  std::vector<Case> cases;
  cases.push_back({not_(and_(lex("a"), lex("b"))), "!( 'a' & 'b' )"});
  cases.push_back({not_(phrase(lex("a"), lex("b"))), "!( 'a' <-> 'b' )"});
  cases.push_back({not_(not_(lex("a"))), "!!'a'"});
  cases.push_back({phrase(and_(lex("a"), lex("b")), lex("c")), "( 'a' & 'b' ) <-> 'c'"});
  cases.push_back({phrase(lex("a"), phrase(lex("b"), lex("c"), 3)), "'a' <-> ( 'b' <3> 'c' )"});
  cases.push_back({phrase(phrase(lex("a"), lex("b"), 0), lex("c")), "'a' <0> 'b' <-> 'c'"});
  cases.push_back({phrase(not_(lex("a")), lex("b")), "( !'a' ) <-> 'b'"});
  cases.push_back({or_(lex("a"), or_(lex("b"), lex("c"))), "'a' | ( 'b' | 'c' )"});
  cases.push_back({or_(or_(lex("a"), lex("b")), lex("c")), "'a' | 'b' | 'c'"});
  cases.push_back({and_(lex("a"), and_(lex("b"), lex("c"))), "'a' & ( 'b' & 'c' )"});
  cases.push_back({and_(or_(lex("a"), lex("b")), not_(lex("c"))), "( 'a' | 'b' ) & !'c'"});
  cases.push_back({or_(and_(lex("a"), lex("b")), lex("c")), "'a' & 'b' | 'c'"});
  cases.push_back({lex("o'b\\c", true, kWeightMaskA | kWeightMaskC), "'o''b\\\\c':*AC"});
  for (const Case& c : cases) {
    auto stored = encode_tsquery(*c.tree, nullptr);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    auto literal = format_tsquery_literal(stored->as_bytes());
    ASSERT_TRUE(literal.has_value()) << literal.error().message();
    EXPECT_EQ(*literal, c.literal);
    auto read = parse_tsquery_literal(*literal, nullptr);
    ASSERT_TRUE(read.has_value()) << *literal << ": " << read.error().message();
    EXPECT_EQ(bytes_of(*read), bytes_of(*stored)) << *literal;
  }
  auto bad = encode_tsquery(*lex("l\xff"), nullptr);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(error_of(format_tsquery_literal(bad->as_bytes())),
            "invalid value: TSQUERY lexeme is not valid UTF-8 at byte 1");
}

// The display form (casts to text) is PostgreSQL's: brackets only where an
// operand binds more loosely, quotes and backslashes doubled. It reads back
// into the very query, but for a chain of one operator, which the reader
// joins from the left.
TEST(FtsLiterals, TheDisplayFormReadsBackIntoTheSameQuery) {
  struct Case {
    TsQueryTree tree;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({not_(and_(lex("a"), lex("b"))), "!( 'a' & 'b' )"});
  cases.push_back({not_(not_(and_(lex("a"), lex("b")))), "!!( 'a' & 'b' )"});
  cases.push_back({not_(phrase(lex("a"), lex("b"), 1)), "!( 'a' <-> 'b' )"});
  cases.push_back({or_(lex("a"), and_(lex("b"), lex("c"))), "'a' | 'b' & 'c'"});
  cases.push_back({and_(or_(lex("a"), lex("b")), lex("c")), "( 'a' | 'b' ) & 'c'"});
  cases.push_back({phrase(lex("a"), and_(lex("b"), lex("c")), 1), "'a' <-> ( 'b' & 'c' )"});
  cases.push_back({phrase(lex("a"), phrase(lex("b"), lex("c"), 1), 1), "'a' <-> ( 'b' <-> 'c' )"});
  cases.push_back({phrase(not_(lex("a")), lex("b"), 2), "( !'a' ) <2> 'b'"});
  cases.push_back({and_(lex("it's"), lex("back\\slash", true)), "'it''s' & 'back\\\\slash':*"});
  cases.push_back({lex("'"), "''''"});
  for (const Case& c : cases) {
    auto stored = encode_tsquery(*c.tree, nullptr);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(format_tsquery(stored->as_bytes()), c.text);
    auto read = parse_tsquery_literal(c.text, nullptr);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
    EXPECT_EQ(bytes_of(*read), bytes_of(*stored)) << c.text;
  }
  for (const std::string text : {"'it''s':1 '''' 'back\\\\slash':2A", "'a b' 'x'"}) {
    auto value = parse_tsvector_literal(text, nullptr);
    ASSERT_TRUE(value.has_value()) << text << ": " << value.error().message();
    const std::string display = tsv_text(value->as_bytes());
    auto again = parse_tsvector_literal(display, nullptr);
    ASSERT_TRUE(again.has_value()) << display << ": " << again.error().message();
    EXPECT_EQ(bytes_of(*again), bytes_of(*value)) << display;
  }
}

}  // namespace
}  // namespace roz::sql::fts
