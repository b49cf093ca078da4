#include "sql/fts/query_matching.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/fts/text_search_functions.h"
#include "sql/fts/tsquery_construction.h"
#include "sql/fts/tsquery_parser.h"
#include "support/hex.h"

namespace roz::sql::fts {
namespace {

using roz::test::from_hex;
using namespace testing;

// The query text parsed as written (simple lexemes), matched against a
// tsvector spelled as in `tsv`: "true", "false" or the error message.
std::string match(std::span<const std::uint8_t> vector, std::string_view query) {
  auto tree = parse_tsquery(query, nullptr);
  if (!tree) return "bad query: " + tree.error().message();
  auto bytes = encode_tsquery_bytes(**tree, nullptr);
  auto result = match_tsquery(vector, *bytes, nullptr);
  if (!result) return result.error().message();
  return result->as_boolean() ? "true" : "false";
}

std::string match(std::string_view vector, std::string_view query) {
  return match(tsv(vector), query);
}

TEST(QueryMatching, OperatorsPrefixesAndWeights) {
  struct Case {
    std::string vector;
    std::string query;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"cat:1", "cat & dog", "false"},
      {"cat:1", "cat | dog", "true"},
      {"cat:1", "!dog", "true"},
      {"cat:1", "!cat", "false"},
      {"", "!cat", "true"},
      {"", "cat", "false"},
      {"cat:1", "ca:*", "true"},
      {"c:1", "ca:*", "false"},
      {"b:1 cab:2", "ca:*", "true"},
      {"cat:1", "cat:*", "true"},
      {"cat:3A", "cat:A", "true"},
      {"cat:3", "cat:A", "false"},
      {"cat", "cat:A", "true"},
      {"cat:3,5B", "cat:AB", "true"},
      {"cat:1C catalog:2A", "cat:*A", "true"},
      {"cat:1C catalog:2", "cat:*A", "false"},
      {"cab:1A dog:2", "ca:*A & dog:D", "true"},
      // A prefix walk stops at the first entry that does not start with it.
      {"ca:1 cb:2A", "ca:*A", "false"},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.vector, c.query), c.result) << c.vector << " @@ " << c.query;
}

TEST(QueryMatching, Phrases) {
  struct Case {
    std::string vector;
    std::string query;
    std::string result;
  };
  const std::string inside = "unsupported: tsquery: AND/OR/NOT inside phrase operator not supported";
  const std::vector<Case> cases = {
      {"cat:5 dog:6", "cat <-> dog", "true"},
      {"cat:5 dog:7", "cat <-> dog", "false"},
      {"dog:5 cat:6", "cat <-> dog", "false"},
      {"cat:5 dog:7", "cat <2> dog", "true"},
      {"cat:5 dog:6", "cat <2> dog", "false"},
      {"cat:1,5 dog:3,9", "cat <4> dog", "true"},
      {"a:1 b:2 c:3", "(a <-> b) <-> c", "true"},
      {"a:1 b:2 c:4", "(a <-> b) <-> c", "false"},
      {"a:1 b:3 c:4", "(a <-> b) <-> c", "false"},
      // A phrase on the right is measured from its first lexeme.
      {"a:1 b:2 c:3", "a <-> (b <-> c)", "true"},
      {"a:2 b:2 c:3", "a <-> (b <-> c)", "false"},
      {"a:1 b:3 c:4", "a <2> (b <-> c)", "true"},
      {"a:1 b:3 c:4", "a <3> (b <-> c)", "false"},
      {"x:1 y:2 z:3 w:4", "(x <-> y) <-> (z <-> w)", "true"},
      {"x:1 y:2 z:4 w:5", "x <-> (y <2> (z <-> w))", "true"},
      {"cat:1A catalog:3 dog:2", "cat:* <-> dog", "true"},
      {"cat:1A catalog:3 dog:4", "cat:* <-> dog", "true"},
      {"cat:1 dog:2A", "cat <-> dog:B", "false"},
      {"cat:1 dog:2A", "cat <-> dog:A", "true"},
      {"cat:16382 dog:16383", "cat <-> dog", "true"},
      {"cat:16383 dog:1", "cat <16383> dog", "false"},
      {"a:1 b:2 c:3", "(a | b) <-> c", inside},
      {"a:1 b:2 c:3", "a <-> !b", "bad query: invalid value: expected lexeme at: !b"},
      {"a:1 b:2 c:3", "a <-> (!b)", inside},
      {"a:1 c:3", "x | ((a | b) <-> c)", inside},
      {"a:1 x:2", "x | ((a | b) <-> c)", "true"},
      {"a:1 x:2", "y & ((a | b) <-> c)", "false"},
      {"cat dog", "cat <-> dog", "false"},
      {"cat dog", "cat & dog", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.vector, c.query), c.result) << c.vector << " @@ " << c.query;

  // A stored tsvector that dropped positions (as builds before positions
  // stopped at 16383 wrote them) refuses phrases and answers the rest.
  TsVectorBuilder builder;
  ASSERT_TRUE(builder.add_position("cat", 1, 0).has_value());
  ASSERT_TRUE(builder.add_position("dog", 2, 0).has_value());
  std::vector<std::uint8_t> overflowed = encode_tsvector(std::move(builder));
  overflowed[0] = 1;
  EXPECT_EQ(match(overflowed, "cat <-> dog"), "unsupported: tsvector position overflow; phrase queries unreliable");
  EXPECT_EQ(match(overflowed, "cat & dog"), "true");
}

TEST(QueryMatching, DamagedOperands) {
  EXPECT_EQ(match(std::vector<std::uint8_t>{}, "cat"), "invalid value: empty tsvector");
  EXPECT_EQ(match(from_hex("00010000"), "cat"), "invalid value: truncated tsvector header");
  EXPECT_EQ(match(from_hex("0002000000010061000000"), "cat"), "invalid value: truncated tsvector lex");
  // The query is decoded first.
  EXPECT_EQ(error_of(match_tsquery({}, from_hex("09"), nullptr)), "invalid value: unknown tsquery tag: 9");
}

// Documents and to_tsquery texts under english, with the answers of
// PostgreSQL 15's to_tsvector(...) @@ to_tsquery(...).
TEST(QueryMatching, AgreesWithPostgres) {
  struct Case {
    std::string document;
    std::string query;
    bool matches;
  };
  const std::string fat = "A fat cat sat on a mat and ate a fat rat";
  const std::vector<Case> cases = {
      {fat, "fat & rat", true},
      {fat, "fat & dog", false},
      {fat, "dog | rat", true},
      {fat, "!dog & cat", true},
      {fat, "fat <-> rat", true},
      {fat, "fat <-> cat", true},
      {fat, "cat <2> mat", false},
      {fat, "cat <4> mat", true},
      {fat, "sat <3> ate", false},
      {fat, "ma:*", true},
      {fat, "mu:*", false},
      {fat, "fat <-> cat <-> sat", true},
      {fat, "fat <-> sat", false},
      {fat, "ate <-> fat <-> rat", false},
      {fat, "!(fat <-> rat)", false},
      {"Supernovae stars are exploding", "supernova:* & explode", true},
      {"Supernovae stars are exploding", "star:A", false},
      {"The quick brown foxes", "quick <-> brown <-> fox", true},
      {"The quick brown foxes", "fox <-> quick", false},
  };
  for (const Case& c : cases) {
    auto vector = to_tsvector(1, c.document, nullptr);
    auto query = to_tsquery(1, c.query, nullptr);
    ASSERT_TRUE(vector && query) << c.query;
    auto result = match_tsquery(vector->as_bytes(), query->as_bytes(), nullptr);
    ASSERT_TRUE(result.has_value()) << error_of(result);
    EXPECT_EQ(result->as_boolean(), c.matches) << c.document << " @@ " << c.query;
  }
}

TEST(QueryMatching, FlagIsHonoured) {
  const CancelFlag set{true};
  auto query = encode_tsquery_bytes(*lex("cat"), nullptr);
  EXPECT_TRUE(match_tsquery(tsv("cat:1"), *query, &set).error().is_interrupted());
  const CancelFlag clear{false};
  EXPECT_TRUE(match_tsquery(tsv("cat:1"), *query, &clear)->as_boolean());
  // A prefix gathering thousands of positions sorts in runs and merges.
  std::string spec;
  for (int w = 0; w < 40; ++w) {
    spec += " w" + std::to_string(w) + ":";
    for (int p = 0; p < 255; ++p) spec += std::to_string(1 + (p * 40 + w * 7) % 16000) + (p < 254 ? "," : "");
  }
  const std::vector<std::uint8_t> big = tsv(spec);
  auto phrase_query = encode_tsquery_bytes(*phrase(lex("w", true), lex("w1")), nullptr);
  auto with_flag = match_tsquery(big, *phrase_query, &clear);
  auto without = match_tsquery(big, *phrase_query, nullptr);
  ASSERT_TRUE(with_flag && without);
  EXPECT_EQ(with_flag->as_boolean(), without->as_boolean());
}

}  // namespace
}  // namespace roz::sql::fts
