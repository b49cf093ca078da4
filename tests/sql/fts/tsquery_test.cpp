#include "sql/fts/tsquery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/fts/tsquery_construction.h"
#include "support/hex.h"

namespace roz::sql::fts {
namespace {

using roz::test::from_hex;
using roz::test::to_hex;
using namespace testing;

std::vector<std::uint8_t> bytes_of(const TsQueryNode& tree) {
  auto bytes = encode_tsquery_bytes(tree, nullptr);
  EXPECT_TRUE(bytes.has_value()) << error_of(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TsQueryTree not_chain(std::size_t nots) {
  TsQueryTree tree = lex("a");
  for (std::size_t i = 0; i < nots; ++i) tree = not_(std::move(tree));
  return tree;
}

// n lexemes joined left-deep by And: 2n - 1 nodes, depth n.
TsQueryTree and_chain(std::size_t lexemes) {
  TsQueryTree tree = lex("a");
  for (std::size_t i = 1; i < lexemes; ++i) tree = and_(std::move(tree), lex("b"));
  return tree;
}

TEST(TsQueryText, RendersEveryNode) {
  struct Case {
    TsQueryTree tree;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({lex("cat", true, kWeightMaskA | kWeightMaskB), "'cat':*AB"});
  cases.push_back({lex("cat", true), "'cat':*"});
  cases.push_back({lex("cat", false, kWeightMaskD | kWeightMaskC), "'cat':CD"});
  cases.push_back({lex("it's"), "'it''s'"});
  cases.push_back({lex("a\xFF" "b"), "'a\xEF\xBF\xBD" "b'"});
  cases.push_back({and_(or_(lex("a"), lex("b")), lex("c")), "( 'a' | 'b' ) & 'c'"});
  cases.push_back({not_(or_(lex("a"), lex("b"))), "!( 'a' | 'b' )"});
  cases.push_back({not_(and_(lex("a"), lex("b"))), "!( 'a' & 'b' )"});
  cases.push_back({phrase(lex("a"), lex("b"), 3), "'a' <3> 'b'"});
  cases.push_back({phrase(lex("a"), lex("b"), 1), "'a' <-> 'b'"});
  cases.push_back({phrase(lex("a"), lex("b"), 0), "'a' <0> 'b'"});
  for (const Case& c : cases) {
    EXPECT_EQ(format_tsquery_node(*c.tree), c.text);
    const std::vector<std::uint8_t> bytes = bytes_of(*c.tree);
    EXPECT_EQ(format_tsquery(bytes), c.text);
    const CancelFlag clear{false};
    EXPECT_EQ(*tsquery_text_cancellable(bytes, &clear), c.text);
    // The stored form reads back into an equal tree.
    auto back = decode_tsquery(bytes);
    ASSERT_TRUE(back.has_value()) << error_of(back);
    EXPECT_TRUE(**back == *c.tree) << c.text;
  }
}

TEST(TsQueryEncoding, Bytes) {
  EXPECT_EQ(to_hex(bytes_of(*phrase(lex("a"), lex("b"), 3))), "040300" "0001006100" "00" "0001006200" "00");
  EXPECT_EQ(to_hex(bytes_of(*lex("ab", true, kWeightMaskA | kWeightMaskB))), "00020061620c01");
  EXPECT_EQ(to_hex(bytes_of(*not_(and_(lex("a"), lex("b"))))), "0301" "000100610000" "000100620000");
}

TEST(TsQueryDecoding, DamagedForms) {
  struct Case {
    std::string hex;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid value: truncated tsquery"},
      {"000100610000" "00", "invalid value: trailing tsquery bytes"},
      {"05", "invalid value: unknown tsquery tag: 5"},
      {"00", "invalid value: truncated tsquery lex"},
      {"000200610000", "invalid value: truncated tsquery lex body"},
      {"0001006100", "invalid value: truncated tsquery lex body"},
      {"0401", "invalid value: truncated phrase distance"},
      {"01000100610000", "invalid value: truncated tsquery"},
      {"03", "invalid value: truncated tsquery"},
      // Prefix flags use bit 0 only.
      {"000100610002", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(decode_tsquery(from_hex(c.hex))), c.error) << c.hex;
  EXPECT_EQ(format_tsquery(from_hex("05")), "<invalid tsquery>");
}

TEST(TsQueryLimits, NodesAndDepth) {
  const std::string limit = "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  struct Case {
    TsQueryTree tree;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({not_chain(63), "ok"});
  cases.push_back({not_chain(64), limit});
  cases.push_back({and_chain(64), "ok"});
  cases.push_back({and_chain(65), limit});
  // 2048 lexemes joined pairwise: 4095 nodes; one more makes 4097.
  for (std::size_t n : {2048u, 2049u}) {
    auto tree = build_lexeme_query(std::vector<std::string>(n, "w"));
    EXPECT_EQ(error_of(tree), n == 2048 ? "ok" : limit);
  }
  cases.push_back({lex(std::string(65535, 'a')), "ok"});
  cases.push_back({lex(std::string(65536, 'a')), "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535"});
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(check_tsquery_limits(*c.tree)), c.error);
    EXPECT_EQ(error_of(encode_tsquery(*c.tree, nullptr)), c.error);
  }
  // The decoder takes the same limits: a stored form of 4096 nodes reads,
  // and the bytes of one node more do not.
  auto tree = build_lexeme_query(std::vector<std::string>(2048, "a"));
  ASSERT_TRUE(tree.has_value());
  const std::vector<std::uint8_t> full = bytes_of(**tree);
  EXPECT_EQ(error_of(decode_tsquery(full)), "ok");
  const std::string lexeme_a = "000100610000";
  EXPECT_EQ(error_of(decode_tsquery(from_hex("01" + to_hex(full) + lexeme_a))), limit);
  std::string not_64;
  for (int i = 0; i < 64; ++i) not_64 += "03";
  const std::vector<std::uint8_t> deep = from_hex(not_64 + lexeme_a);
  EXPECT_EQ(error_of(decode_tsquery(deep)), limit);
  EXPECT_EQ(error_of(decode_tsquery(std::span(deep).subspan(1))), "ok");
}

TEST(TsQueryConstruction, ReduceJoinsPairwise) {
  const auto terms = [](std::size_t n) {
    std::vector<TsQueryTree> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back(lex("t" + std::to_string(i)));
    return out;
  };
  struct Case {
    std::size_t n;
    NodeConstructor constructor;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1, make_and_node, "'t1'"},
      {2, make_or_node, "'t1' | 't2'"},
      {3, make_and_node, "'t1' & 't2' & 't3'"},
      {5, make_and_node, "'t1' & 't2' & 't3' & 't4' & 't5'"},
  };
  for (const Case& c : cases) {
    auto tree = reduce_query_nodes(terms(c.n), c.constructor);
    ASSERT_TRUE(tree.has_value() && tree->has_value());
    EXPECT_EQ(format_tsquery_node(***tree), c.text);
  }
  auto five = reduce_query_nodes(terms(5), make_and_node);
  const TsQueryTree expected = and_(and_(and_(lex("t1"), lex("t2")), and_(lex("t3"), lex("t4"))), lex("t5"));
  EXPECT_TRUE(***five == *expected);
  EXPECT_FALSE(reduce_query_nodes({}, make_and_node)->has_value());
  EXPECT_EQ(error_of(build_lexeme_query({})), "invalid value: tsquery would be empty (input had only stop-words?)");
}

TEST(TsQueryCancel, FlagIsHonoured) {
  const CancelFlag set{true};
  const std::vector<std::uint8_t> bytes = bytes_of(*and_(lex("a"), lex("b")));
  EXPECT_TRUE(decode_tsquery_cancellable(bytes, &set).error().is_interrupted());
  EXPECT_TRUE(encode_tsquery(*lex("a"), &set).error().is_interrupted());
  EXPECT_TRUE(tsquery_text_cancellable(bytes, &set).error().is_interrupted());
  std::uint64_t counter = 0;
  EXPECT_TRUE(render_tsquery_cancellable(*lex("a"), &set, counter).error().is_interrupted());
  counter = 1;
  EXPECT_EQ(*render_tsquery_cancellable(*and_(lex("a"), lex("b")), &set, counter), "'a' & 'b'");
  EXPECT_EQ(counter, 4u);
}

}  // namespace
}  // namespace roz::sql::fts
