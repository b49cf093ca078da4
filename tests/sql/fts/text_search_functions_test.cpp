#include "sql/fts/text_search_functions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/eval/eval_test_util.h"

namespace roz::sql::fts {
namespace {

using sql::testing::bin;
using sql::testing::call;
using sql::testing::eval_show;
using sql::testing::i;
using sql::testing::lit;
using sql::testing::null_;
using sql::testing::r;
using sql::testing::t;

struct Case {
  Expr expr;
  std::string shown;
};

void run(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(eval_show(c.expr), c.shown) << c.shown;
}

Expr tsvector_of(std::string_view spec) { return lit(Value::tsvector(testing::tsv(spec))); }
Expr tsquery_of(std::string_view text) { return call("TO_TSQUERY", t("simple"), t(text)); }

std::string repeat_words(std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += "w" + std::to_string(k) + " ";
  return out;
}

// The answers of PostgreSQL 15 where its parser and ours agree on words.
TEST(TextSearchFunctions, ConstructorsAgreeWithPostgres) {
  const Case cases[] = {
      {call("TO_TSVECTOR", t("english"), t("The quick brown foxes jumped over the lazy dogs")),
       "TSVECTOR('brown':3 'dog':9 'fox':4 'jump':5 'lazi':8 'quick':2)"},
      {call("TO_TSVECTOR", t("english"), t("Running runners ran quickly; the runner runs.")),
       "TSVECTOR('quick':4 'ran':3 'run':1,7 'runner':2,6)"},
      {call("TO_TSVECTOR", t("english"), t("A fat cat sat on a mat and ate a fat rat")),
       "TSVECTOR('ate':9 'cat':3 'fat':2,11 'mat':7 'rat':12 'sat':4)"},
      {call("TO_TSVECTOR", t("english"), t("Supernovae stars are exploding, exploded, and will explode")),
       "TSVECTOR('explod':4,5,8 'star':2 'supernova':1)"},
      {call("TO_TSVECTOR", t("Cats, cats and more CATS!")), "TSVECTOR('cat':1,2,5)"},
      {call("TO_TSVECTOR", t("\xC3\xBC" "ber caf\xC3\xA9 na\xC3\xAFve \xC3\x89" "ducation")),
       "TSVECTOR('caf\xC3\xA9':2 'na\xC3\xAFv':3 '\xC3\xA9" "ducat':4 '\xC3\xBC" "ber':1)"},
      {call("TO_TSVECTOR", t("english"), t("")), "TSVECTOR()"},
      {call("TO_TSVECTOR", t("english"), t("the a of")), "TSVECTOR()"},
      {call("TO_TSVECTOR", t("Meeting meetings generously hopefulness")),
       "TSVECTOR('generous':3 'hope':4 'meet':1,2)"},
      {call("TO_TSVECTOR", t("simple"), t("The Cat sat")), "TSVECTOR('cat':2 'sat':3 'the':1)"},
      // PostgreSQL's text form puts spaces inside parentheses; ours does not.
      {call("TO_TSQUERY", t("english"), t("cats & dogs")), "TSQUERY('cat' & 'dog')"},
      {call("TO_TSQUERY", t("fat | rat")), "TSQUERY('fat' | 'rat')"},
      {call("TO_TSQUERY", t("!cat")), "TSQUERY(!'cat')"},
      {call("TO_TSQUERY", t("supernova:*")), "TSQUERY('supernova':*)"},
      {call("TO_TSQUERY", t("fat <-> rat")), "TSQUERY('fat' <-> 'rat')"},
      {call("TO_TSQUERY", t("fat <2> rat")), "TSQUERY('fat' <2> 'rat')"},
      {call("TO_TSQUERY", t("(cats | dogs) & !rats")), "TSQUERY(( 'cat' | 'dog' ) & !'rat')"},
      {call("TO_TSQUERY", t("cat:AB")), "TSQUERY('cat':AB)"},
      {call("TO_TSQUERY", t("'running'")), "TSQUERY('run')"},
      {call("TO_TSQUERY", t("Cats:*")), "TSQUERY('cat':*)"},
      {call("TO_TSQUERY", t("fat & (rat | cat) & !dog")), "TSQUERY('fat' & ( 'rat' | 'cat' ) & !'dog')"},
      {call("TO_TSQUERY", t("!!cat")), "TSQUERY(!!'cat')"},
      {call("PLAINTO_TSQUERY", t("english"), t("The fat rats")), "TSQUERY('fat' & 'rat')"},
      {call("PLAINTO_TSQUERY", t("cat cat")), "TSQUERY('cat' & 'cat')"},
      {call("PLAINTO_TSQUERY", t("Supernovae exploding!")), "TSQUERY('supernova' & 'explod')"},
      {call("PHRASETO_TSQUERY", t("The fat rats")), "TSQUERY('fat' <-> 'rat')"},
      {call("PHRASETO_TSQUERY", t("english"), t("cat on the mat")), "TSQUERY('cat' <3> 'mat')"},
      {call("PHRASETO_TSQUERY", t("fat cats ate fat rats")),
       "TSQUERY('fat' <-> 'cat' <-> 'ate' <-> 'fat' <-> 'rat')"},
      {call("WEBSEARCH_TO_TSQUERY", t("english"), t("cats \"fat rat\" -dogs or mice")),
       "TSQUERY('cat' & 'fat' <-> 'rat' & !'dog' | 'mice')"},
      {call("WEBSEARCH_TO_TSQUERY", t("cat or")), "TSQUERY('cat')"},
      {call("WEBSEARCH_TO_TSQUERY", t("cat OR dog")), "TSQUERY('cat' | 'dog')"},
      {call("WEBSEARCH_TO_TSQUERY", t("\"the of\" cat")), "TSQUERY('cat')"},
      {call("WEBSEARCH_TO_TSQUERY", t("fat rat")), "TSQUERY('fat' & 'rat')"},
  };
  run(cases);
}

// Stop words in a parsed query fail instead of vanishing (as documented);
// stop words alone give the empty query, as in PostgreSQL, and so do the
// web-search texts with nothing left; a negated "or" is a word.
TEST(TextSearchFunctions, ConstructorEdges) {
  const std::string empty = "TSQUERY()";
  const std::string limit = "ERR invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)";
  const Case cases[] = {
      {call("TO_TSQUERY", t("the & cat")), "ERR invalid value: tsquery: lexeme 'the' is a stop-word"},
      {call("TO_TSQUERY", t("simple"), t("the & cat")), "TSQUERY('the' & 'cat')"},
      {call("TO_TSQUERY", t("a b")), "ERR invalid value: unexpected trailing input in tsquery: b"},
      {call("PLAINTO_TSQUERY", t("english"), t("the of")), empty},
      {call("PHRASETO_TSQUERY", t("the")), empty},
      {call("PHRASETO_TSQUERY", t(repeat_words(65))), limit},
      {call("WEBSEARCH_TO_TSQUERY", t("or")), empty},
      {call("WEBSEARCH_TO_TSQUERY", t("")), empty},
      {call("WEBSEARCH_TO_TSQUERY", t("cat -")), "TSQUERY('cat')"},
      {call("WEBSEARCH_TO_TSQUERY", t("-")), empty},
      {call("WEBSEARCH_TO_TSQUERY", t("cats, -or dogs")), "TSQUERY('cat' & 'dog')"},
      {call("WEBSEARCH_TO_TSQUERY", t("simple"), t("fat - rat")), "TSQUERY('fat' & !'rat')"},
      {call("WEBSEARCH_TO_TSQUERY", t("simple"), t("- - rat or")), "TSQUERY(!!'rat' & 'or')"},
      {call("WEBSEARCH_TO_TSQUERY", t("simple"), t("a or or b")), "TSQUERY('a' | 'or' & 'b')"},
      {call("WEBSEARCH_TO_TSQUERY", t("\"unclosed cats")), "TSQUERY('unclos' <-> 'cat')"},
      {call("WEBSEARCH_TO_TSQUERY", t("-\"fat rats\" cat")), "TSQUERY(!( 'fat' <-> 'rat' ) & 'cat')"},
      {call("WEBSEARCH_TO_TSQUERY", t("simple"), t("The OR a")), "TSQUERY('the' | 'a')"},
  };
  run(cases);
  // 64 phrase words make a chain of depth 64.
  auto chain = phraseto_tsquery(1, repeat_words(64), nullptr);
  ASSERT_TRUE(chain.has_value()) << testing::error_of(chain);
  auto tree = decode_tsquery(chain->as_bytes());
  EXPECT_TRUE(tree.has_value());
}

TEST(TextSearchFunctions, ArgumentTests) {
  const Case cases[] = {
      {call("TO_TSVECTOR", null_()), "NULL"},
      {call("TO_TSVECTOR", t("english"), null_()), "NULL"},
      {call("TO_TSVECTOR", null_(), i(5)), "NULL"},
      {call("TO_TSVECTOR", i(1), t("x")), "ERR type mismatch: expected TEXT (config), got INTEGER"},
      {call("TO_TSVECTOR", t("a"), t("b"), t("c")), "ERR invalid value: to_tsvector requires 1 or 2 arguments"},
      {call("WEBSEARCH_TO_TSQUERY"), "ERR invalid value: websearch_to_tsquery requires 1 or 2 arguments"},
      {call("TO_TSVECTOR", t("french"), i(5)), "ERR type mismatch: expected TEXT, got INTEGER"},
      {call("TO_TSQUERY", r(1.5)), "ERR type mismatch: expected TEXT, got REAL"},
      {call("TO_TSVECTOR", t("french"), t("x")), "ERR unsupported: unknown text search configuration: french"},
      {call("TO_TSVECTOR", t("English"), t("Cats")), "TSVECTOR('cat':1)"},
      {call("TO_TSVECTOR", t("PG_CATALOG.ENGLISH"), t("Cats")), "TSVECTOR('cat':1)"},
      {call("STRIP", tsvector_of("a:1,2 b:3A c")), "TSVECTOR('a' 'b' 'c')"},
      {call("STRIP", null_()), "NULL"},
      {call("STRIP", tsvector_of("a"), tsvector_of("a")), "ERR invalid value: strip requires 1 argument(s), got 2"},
      {call("STRIP", t("a")), "ERR type mismatch: expected TSVECTOR, got TEXT"},
      {call("STRIP", lit(Value::tsvector(std::vector<std::uint8_t>{0, 0}))),
       "ERR invalid value: truncated tsvector header"},
      {call("NUMNODE", tsquery_of("a & !b")), "4"},
      {call("NUMNODE", tsquery_of("(a | b) <-> c")), "5"},
      {call("NUMNODE", tsquery_of("a")), "1"},
      {call("NUMNODE", null_()), "NULL"},
      {call("NUMNODE", t("a")), "ERR type mismatch: expected TSQUERY, got TEXT"},
      {call("NUMNODE"), "ERR invalid value: numnode requires 1 argument(s), got 0"},
      {call("TS_LEXIZE", t("english"), t("the")), "NULL"},
      {call("TS_LEXIZE", t("english"), t("Cats")), "'cat'"},
      {call("TS_LEXIZE", t("simple"), t("The")), "'the'"},
      {call("TS_LEXIZE", t("english"), null_()), "NULL"},
      {call("TS_LEXIZE", t("x")), "ERR invalid value: ts_lexize requires 2 arguments (config, word)"},
      {call("TS_LEXIZE", i(1), t("x")), "ERR type mismatch: expected TEXT (config), got INTEGER"},
      {call("TS_LEXIZE", t("english"), i(1)), "ERR type mismatch: expected TEXT (word), got INTEGER"},
      {call("TS_LEXIZE", t("german"), i(1)), "ERR unsupported: unknown text search configuration: german"},
  };
  run(cases);
}

TEST(TextSearchFunctions, WeightsRanksAndHeadlines) {
  const Case cases[] = {
      {call("SETWEIGHT", tsvector_of("a:1,2 b:3A c"), t("A")), "TSVECTOR('a':1A,2A 'b':3A 'c')"},
      {call("SETWEIGHT", tsvector_of("a:1,2 b:3A c"), t("b")), "TSVECTOR('a':1B,2B 'b':3B 'c')"},
      {call("SETWEIGHT", tsvector_of("a:1,1A"), t("D")), "TSVECTOR('a':1)"},
      {call("SETWEIGHT", tsvector_of("a:1 b:3A c"), t("c"), sql::testing::array(t("b"), null_(), t("c"), t("x"))),
       "TSVECTOR('a':1 'b':3C 'c')"},
      {call("SETWEIGHT", tsvector_of("a:1 b:3A"), t("c"), sql::testing::array(null_())), "TSVECTOR('a':1 'b':3A)"},
      {call("SETWEIGHT", tsvector_of(""), t("c"), sql::testing::array(t("a"), i(1))),
       "ERR type mismatch: expected TEXT[], got INTEGER"},
      {call("SETWEIGHT", tsvector_of("a:1"), t("c"), t("a")), "ERR type mismatch: expected TEXT[], got TEXT"},
      {call("SETWEIGHT", tsvector_of("a:1"), t("E")), "ERR invalid value: unrecognized weight: 69"},
      {call("SETWEIGHT", tsvector_of("a:1"), t("x")), "ERR invalid value: unrecognized weight: 120"},
      {call("SETWEIGHT", tsvector_of("a:1"), t("")), "ERR invalid value: unrecognized weight: 0"},
      {call("SETWEIGHT", tsvector_of("a:1"), t("AB")), "ERR invalid value: unrecognized weight: 65"},
      {call("SETWEIGHT", tsvector_of("a:1"), null_()), "NULL"},
      {call("SETWEIGHT", tsvector_of("a:1"), t("A"), null_()), "NULL"},
      {call("SETWEIGHT", t("a"), t("A")), "ERR type mismatch: expected TSVECTOR, got TEXT"},
      {call("SETWEIGHT", tsvector_of("a:1"), i(1)), "ERR type mismatch: expected TEXT, got INTEGER"},
      {call("SETWEIGHT", tsvector_of("a:1"), t("A"), t("a"), t("b")),
       "ERR invalid value: setweight requires 2 argument(s), got 4"},
      {call("TS_RANK", tsvector_of("cat:1,5A"), tsquery_of("cat")), "2.308473517534921"},
      {call("TS_RANK_CD", tsvector_of("a:1 b:3"), tsquery_of("a & b"), i(32)), "0.047619047619047616"},
      {call("TS_RANK", tsvector_of("a:1"), tsquery_of("a"), null_()), "NULL"},
      {call("TS_RANK", null_(), i(5)), "NULL"},
      {call("TS_RANK", tsvector_of("a:1"), tsquery_of("a"), r(1.5)),
       "ERR type mismatch: expected INTEGER (norm), got REAL"},
      {call("TS_RANK", tsvector_of("a:1"), i(5), null_()), "ERR type mismatch: expected TSQUERY, got INTEGER"},
      {call("TS_RANK_CD", t("a"), tsquery_of("a")), "ERR type mismatch: expected TSVECTOR, got TEXT"},
      {call("TS_RANK_CD", tsvector_of("a:1")), "ERR invalid value: ts_rank_cd requires 2 or 3 arguments"},
      {call("TS_HEADLINE", t("The cats sat"), call("TO_TSQUERY", t("cat"))), "'The <b>cats</b> sat'"},
      {call("TS_HEADLINE", t("simple"), t("Cats and cats"), call("TO_TSQUERY", t("simple"), t("cats")), t("opts")),
       "'<b>Cats</b> and <b>cats</b>'"},
      {call("TS_HEADLINE", t("english"), t("cat"), tsquery_of("cat"), null_()), "NULL"},
      {call("TS_HEADLINE", r(1.0), tsquery_of("cat")), "ERR type mismatch: expected TEXT, got non-text"},
      {call("TS_HEADLINE", t("cat"), t("cat")), "ERR type mismatch: expected TSQUERY, got non-tsquery"},
      {call("TS_HEADLINE", i(1), t("cat"), tsquery_of("cat")), "ERR type mismatch: expected TEXT (config), got INTEGER"},
      {call("TS_HEADLINE", t("cat")), "ERR invalid value: ts_headline requires 2 to 4 arguments"},
      {call("LENGTH", tsvector_of("a:1,2 b:3A c")), "3"},
      {call("LENGTH", tsvector_of("")), "0"},
      {call("LENGTH", lit(Value::tsvector(std::vector<std::uint8_t>{0, 2, 0, 0, 0, 1, 0, 'a', 0, 0}))),
       "ERR invalid value: truncated tsvector lex"},
      {bin(tsvector_of("a:1 b:2"), BinOp::Concat, tsvector_of("b:2A c:1")), "TSVECTOR('a':1 'b':2,4A 'c':3)"},
      {call("NO_SUCH_FUNCTION"), "ERR unsupported: scalar function: NO_SUCH_FUNCTION"},
  };
  run(cases);
}

TEST(TextSearchFunctions, MatchOperator) {
  const std::string mismatch = "ERR type mismatch: expected JSONB @@ text, tsvector @@ tsquery, got ";
  const Case cases[] = {
      {bin(tsvector_of("cat:1"), BinOp::JsonPathMatch, tsquery_of("cat")), "TRUE"},
      {bin(tsquery_of("dog"), BinOp::JsonPathMatch, tsvector_of("cat:1")), "FALSE"},
      {bin(t("the cat"), BinOp::JsonPathMatch, t("cats")), "TRUE"},
      {bin(t("The fat rats"), BinOp::JsonPathMatch, call("TO_TSQUERY", t("fat <-> rat"))), "TRUE"},
      {bin(call("TO_TSVECTOR", t("fat cats")), BinOp::JsonPathMatch, t("the cats")), "TRUE"},
      {bin(null_(), BinOp::JsonPathMatch, tsquery_of("cat")), "NULL"},
      {bin(tsvector_of("cat:1"), BinOp::JsonPathMatch, null_()), "NULL"},
      {bin(t("cat"), BinOp::JsonPathMatch, tsvector_of("cat:1")), mismatch + "TEXT @@ TSVECTOR"},
      {bin(t("cat"), BinOp::JsonPathMatch, i(1)), mismatch + "TEXT @@ INTEGER"},
      {bin(tsquery_of("cat"), BinOp::JsonPathMatch, t("cat")), mismatch + "TSQUERY @@ TEXT"},
      {bin(t("cats"), BinOp::JsonPathMatch, t("the of")), "FALSE"},
  };
  run(cases);
}

}  // namespace
}  // namespace roz::sql::fts
