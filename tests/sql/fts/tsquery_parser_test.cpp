#include "sql/fts/tsquery_parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"

namespace roz::sql::fts {
namespace {

using namespace testing;

// The parsed tree as text (lexemes as written), or the error message.
std::string parsed(std::string_view text) {
  auto tree = parse_tsquery(text, nullptr);
  if (!tree) return tree.error().message();
  return format_tsquery_node(**tree);
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TsQueryParser, Syntax) {
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"a | b | c", "'a' | 'b' | 'c'"},
      {"a | b & c", "'a' | 'b' & 'c'"},
      {"a <-> b <2> c", "'a' <-> 'b' <2> 'c'"},
      {"a <1> b", "'a' <-> 'b'"},
      {"a <16383> b", "'a' <16383> 'b'"},
      {"a <007> b", "'a' <7> 'b'"},
      {"!a <-> b", "!( 'a' <-> 'b' )"},
      {"!a & b", "!'a' & 'b'"},
      {"! a", "!'a'"},
      {"!!a", "!!'a'"},
      {"a <-> (!b)", "'a' <-> ( !'b' )"},
      {" ( a | b ) & c ", "( 'a' | 'b' ) & 'c'"},
      {"\ta\n&\fb\r", "'a' & 'b'"},
      {"'new york' & x", "'new york' & 'x'"},
      {"'a:b|c'", "'a:b|c'"},
      {"a:*", "'a':*"},
      {"a:Ab*", "'a':*AB"},
      {"a:dDc", "'a':CD"},
      {"a:", "'a'"},
      {"'quoted':B", "'quoted':B"},
      {"snake_case2 & \xC3\x89" "cole", "'snake_case2' & '\xC3\x89" "cole'"},
      {"\xD9\xA3\xE2\x85\xA0", "'\xD9\xA3\xE2\x85\xA0'"},  // Nd and Nl characters
      // Errors, in the order the parser meets them.
      {"", "invalid value: expected lexeme at: "},
      {"   ", "invalid value: expected lexeme at: "},
      {"a b", "invalid value: unexpected trailing input in tsquery: b"},
      {"foo-bar", "invalid value: unexpected trailing input in tsquery: -bar"},
      {"a & ", "invalid value: expected lexeme at: "},
      {"a && b", "invalid value: expected lexeme at: & b"},
      {"a <-> !b", "invalid value: expected lexeme at: !b"},
      {"a :A", "invalid value: unexpected trailing input in tsquery: :A"},
      {"a:E", "invalid value: unexpected trailing input in tsquery: E"},
      {"a\xC2\xA0" "b", "invalid value: unexpected trailing input in tsquery: \xC2\xA0" "b"},
      {"''", "invalid value: empty lexeme in tsquery"},
      {"'abc", "invalid value: unterminated quoted lexeme in tsquery"},
      {"(a", "invalid value: missing closing paren"},
      {"(a b)", "invalid value: missing closing paren"},
      {"a <", "invalid value: expected distance after '<' in phrase op"},
      {"a < 1> b", "invalid value: expected distance after '<' in phrase op"},
      {"a <x> b", "invalid value: expected distance after '<' in phrase op"},
      {"a <-b", "invalid value: expected '<->' phrase op"},
      {"a <-", "invalid value: expected '<->' phrase op"},
      {"a <2 b", "invalid value: expected '>' after distance"},
      {"a <0> b", "invalid value: phrase distance 0 out of range 1..=16383"},
      {"a <16384> b", "invalid value: phrase distance 16384 out of range 1..=16383"},
      {"a <65535> b", "invalid value: phrase distance 65535 out of range 1..=16383"},
      {"a <65536> b", "invalid value: invalid phrase distance: 65536"},
      {"a <70000> b", "invalid value: invalid phrase distance: 70000"},
      {"a <99999999999999999999> b", "invalid value: invalid phrase distance: 99999999999999999999"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.result) << c.text;
}

TEST(TsQueryParser, TreesOfPrecedence) {
  auto tree = parse_tsquery("!a <-> b & c | d", nullptr);
  ASSERT_TRUE(tree.has_value());
  const TsQueryTree expected = or_(and_(not_(phrase(lex("a"), lex("b"))), lex("c")), lex("d"));
  EXPECT_TRUE(**tree == *expected);
  auto nested = parse_tsquery("a <-> b <2> c", nullptr);
  EXPECT_TRUE(**nested == *phrase(phrase(lex("a"), lex("b"), 1), lex("c"), 2));
}

TEST(TsQueryParser, Limits) {
  const std::string limit = "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {repeat("(", 63) + "a" + repeat(")", 63), "'a'"},
      {repeat("(", 64) + "a" + repeat(")", 64), limit},
      {repeat("!", 63) + "a", repeat("!", 63) + "'a'"},
      {repeat("!", 64) + "a", limit},
      // 63 operators over 64 words reach depth 64; one more is too deep.
      {"a" + repeat(" & a", 63), "'a'" + repeat(" & 'a'", 63)},
      {"a" + repeat(" & a", 64), limit},
      {"'" + std::string(65535, 'x') + "'", "'" + std::string(65535, 'x') + "'"},
      {std::string(65536, 'x'), "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.result) << c.text.substr(0, 80);
  // Balanced groups stay shallow, so the node limit is what stops them:
  // 2048 words joined in pairs are 4095 nodes, and one more word is 4097.
  const auto balanced = [](std::size_t words) {
    std::vector<std::string> level(words, "w");
    while (level.size() > 1) {
      std::vector<std::string> next;
      for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back("(" + level[i] + "|" + level[i + 1] + ")");
      if (level.size() % 2) next.push_back(level.back());
      level = std::move(next);
    }
    return level[0];
  };
  EXPECT_TRUE(parse_tsquery(balanced(2048), nullptr).has_value());
  EXPECT_EQ(parsed(balanced(2049)), limit);
}

TEST(TsQueryNormalizer, Configurations) {
  struct Case {
    std::uint8_t config;
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {1, "cats & dogs", "'cat' & 'dog'"},
      {1, "Cats:*", "'cat':*"},
      {1, "supernovae:A <2> exploding:*B", "'supernova':A <2> 'explod':*B"},
      {1, "'Running'", "'run'"},
      {1, "'fat cats'", "'fat cat'"},
      {0, "the & Cat", "'the' & 'cat'"},
      {0, "\xC3\x89" "COLE | \xEF\xAC\x81ne", "'\xC3\xA9" "cole' | 'fine'"},
      {1, "\xC3\x89" "COLE", "'\xC3\xA9" "cole'"},
      {1, "the & cat", "invalid value: tsquery: lexeme 'the' is a stop-word"},
      {1, "cat | !(dog <-> The)", "invalid value: tsquery: lexeme 'The' is a stop-word"},
  };
  for (const Case& c : cases) {
    auto tree = parse_tsquery(c.text, nullptr);
    ASSERT_TRUE(tree.has_value()) << c.text;
    auto normalized = normalize_tsquery(**tree, c.config, nullptr);
    EXPECT_EQ(normalized ? format_tsquery_node(**normalized) : normalized.error().message(), c.result) << c.text;
  }
}

TEST(TsQueryNormalizer, QueryWords) {
  EXPECT_EQ(normalize_query_word(1, "Running"), "run");
  EXPECT_EQ(normalize_query_word(1, "The"), std::nullopt);
  EXPECT_EQ(normalize_query_word(0, "The"), "the");
  EXPECT_TRUE(lexize_word(1, "the").is_null());
  EXPECT_EQ(lexize_word(1, "Cats").as_text(), "cat");
}

TEST(TsQueryParser, SetFlagCancels) {
  const CancelFlag set{true};
  EXPECT_TRUE(parse_tsquery("a", &set).error().is_interrupted());
  auto tree = parse_tsquery("a & b", nullptr);
  EXPECT_TRUE(normalize_tsquery(**tree, 1, &set).error().is_interrupted());
  const CancelFlag clear{false};
  EXPECT_EQ(format_tsquery_node(**parse_tsquery("a & b", &clear)), "'a' & 'b'");
}

}  // namespace
}  // namespace roz::sql::fts
