#include "mem/keyword.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "recall_test_support.h"
#include "sql/fts/unicode_text.h"
#include "sql/fts/word_break.h"
#include "support/seed.h"

namespace roz::mem {
namespace {

using test::candidate;

std::vector<std::string> terms_of(const char* text) {
  const QueryTerms q = query_terms(std::string(text));
  return {q.terms().begin(), q.terms().end()};
}

std::vector<float> scores(const char* query, std::vector<std::string> texts) {
  std::vector<RecallCandidate> pool;
  for (std::size_t i = 0; i < texts.size(); ++i) pool.push_back(candidate(static_cast<std::int64_t>(i), 0.0f, 0, 0, 0, texts[i]));
  EXPECT_TRUE(score_keywords(pool, query_terms(std::string(query)), nullptr));
  std::vector<float> out;
  for (const RecallCandidate& c : pool) out.push_back(c.keyword_score);
  return out;
}

TEST(Keyword, TermsAreSortedUniqueLowerCaseWords) {
  struct Case {
    const char* text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"b a b", {"a", "b"}},
      {"Cat CAT cat", {"cat"}},
      {"?!, -- ...", {}},
      {"can't 3.14 1,000 well-known", {"1,000", "3.14", "can't", "known", "well"}},
      {"ΟΔΟΣ", {"οδος"}},  // final sigma
      {"the of a", {"a", "of", "the"}},  // no stop words
  };
  for (const Case& c : cases) EXPECT_EQ(terms_of(c.text), c.terms) << c.text;
  EXPECT_TRUE(query_terms(std::nullopt).terms().empty());
}

// The tokens of the Unicode segmenter, which the ASCII path must match.
std::vector<std::string> unicode_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view segment : sql::fts::word_segments(text)) {
    if (sql::fts::has_word_character(segment)) out.push_back(sql::fts::lower_case_full(segment));
  }
  return out;
}

TEST(Keyword, AsciiTextsTokeniseAsTheUnicodeRulesDo) {
  const char* cases[] = {
      "can't won't 'quoted' o'clock", "3.14 1,000 1;2 1.2.3 4,5,6 7'8", "a.b a:b a;b a,b a..b a::b",
      "e.g. U.S.A. x.1 1.x 1:2 1a.b2", "snake_case __init__ _x_ x_ _ __ _1 a_.b _.a", "well-known C++ a/b a+b #tag @me",
      "trailing. 'lead :colon, end;", "tab\tnew\nline\r\ncr  two  spaces", "MiXeD CaSe ABC123def", "",
  };
  for (const char* text : cases) EXPECT_EQ(keyword_tokens(text), unicode_tokens(text)) << text;

  // Random texts over the bytes that decide ASCII word boundaries.
  const std::uint64_t seed = roz::test::storage_seed("AsciiTextsTokeniseAsTheUnicodeRulesDo");
  std::mt19937_64 rng(seed);
  static constexpr std::string_view kAlphabet = "aZ09_:.',; -\t\n\r!\"#";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < roz::test::rounds(4000); ++round) {
    std::string text;
    for (int i = length(rng); i > 0; --i) text.push_back(kAlphabet[pick(rng)]);
    ASSERT_EQ(keyword_tokens(text), unicode_tokens(text)) << "seed " << seed << " text [" << text << "]";
  }
}

TEST(Keyword, Bm25OverThePool) {
  // One document "cats" for the query "cats": idf = ln(4/3), factor 1.
  EXPECT_NEAR(scores("cats", {"cats"})[0], std::log(4.0f / 3.0f), 1e-6);
  // A term in every document still has idf ln(0.5 / (N + 0.5) + 1) > 0.
  const auto all = scores("x", {"x", "x y", "x y z"});
  EXPECT_NEAR(all[0], std::log(0.5f / 3.5f + 1.0f) * 2.2f / ((1 * 0.75f / 2.0f + 0.25f) * 1.2f + 1), 1e-6);
  EXPECT_GT(all[0], all[1]);  // longer documents with the same count score lower
  EXPECT_GT(all[1], all[2]);
  // Repeats gain less and less.
  const auto rep = scores("a", {"a b b b b b b b", "a a b b b b b b", "a a a b b b b b", "c"});
  EXPECT_LT(rep[2] - rep[1], rep[1] - rep[0]);
  EXPECT_EQ(rep[3], 0.0f);
  // Empty texts: avgdl 1, every score 0.
  EXPECT_EQ(scores("a", {"", ""}), (std::vector<float>{0, 0}));
  EXPECT_EQ(scores("", {"a"}), (std::vector<float>{0}));
}

// BM25 over the pool from the tokens alone, summed in term order.
std::vector<float> reference_scores(const std::vector<std::string>& terms, const std::vector<std::string>& texts) {
  const float n = static_cast<float>(texts.size());
  std::vector<std::vector<std::uint64_t>> tf(texts.size(), std::vector<std::uint64_t>(terms.size(), 0));
  std::vector<float> lengths;
  float total = 0.0f;
  for (std::size_t d = 0; d < texts.size(); ++d) {
    const std::vector<std::string> tokens = keyword_tokens(texts[d]);
    for (const std::string& t : tokens) {
      const auto at = std::find(terms.begin(), terms.end(), t);
      if (at != terms.end()) ++tf[d][static_cast<std::size_t>(at - terms.begin())];
    }
    lengths.push_back(static_cast<float>(tokens.size()));
  }
  for (float l : lengths) total += l;
  const float avgdl = std::max(total / n, 1.0f);
  std::vector<float> out;
  for (std::size_t d = 0; d < texts.size(); ++d) {
    float score = 0.0f;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (tf[d][t] == 0) continue;
      float df = 0.0f;
      for (std::size_t e = 0; e < texts.size(); ++e) df += tf[e][t] > 0 ? 1.0f : 0.0f;
      const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
      const float f = static_cast<float>(tf[d][t]);
      score += idf * (f * 2.2f) / ((lengths[d] * 0.75f / avgdl + 0.25f) * 1.2f + f);
    }
    out.push_back(score);
  }
  return out;
}

TEST(Keyword, ScoresMatchTheTokensOfEachText) {
  // Mixed case and punctuation in ASCII texts (matched in place) and
  // texts with other letters (tokenised), against a scorer over the tokens.
  const std::uint64_t seed = roz::test::storage_seed("ScoresMatchTheTokensOfEachText");
  std::mt19937_64 rng(seed);
  const std::vector<std::string> words = {"cat", "Cat", "CATS", "dog", "d.o.g", "can't", "3.14", "x_1", "Öl", "öl",
                                          "ß", "e", "E", "well-known", "_", "zz"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < roz::test::rounds(300); ++round) {
    std::string query;
    for (int i = length(rng) / 3 + 1; i > 0; --i) query += words[pick(rng)] + " ";
    std::vector<std::string> texts(1 + round % 7);
    for (std::string& t : texts) {
      for (int i = length(rng); i > 0; --i) t += words[pick(rng)] + (i % 3 ? " " : ", ");
    }
    const QueryTerms terms = query_terms(query);
    std::vector<RecallCandidate> pool;
    for (std::size_t i = 0; i < texts.size(); ++i) pool.push_back(candidate(static_cast<std::int64_t>(i), 0.0f, 0, 0, 0, texts[i]));
    ASSERT_TRUE(score_keywords(pool, terms, nullptr));
    const std::vector<float> expected =
        reference_scores(std::vector<std::string>(terms.terms().begin(), terms.terms().end()), texts);
    for (std::size_t d = 0; d < texts.size(); ++d) {
      ASSERT_FLOAT_EQ(pool[d].keyword_score, expected[d]) << "seed " << seed << " query [" << query << "] text ["
                                                          << texts[d] << "]";
    }
  }
}

TEST(Keyword, CancellationStopsScoring) {
  std::vector<RecallCandidate> pool;
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "word ";
  pool.push_back(candidate(1, 0.0f, 0, 0, 0, long_text));
  auto token = std::make_shared<buffer::CancelToken>();
  token->cancel();
  EXPECT_EQ(score_keywords(pool, query_terms(std::string("word")), token).error().message(),
            "the operation was cancelled");
}

}  // namespace
}  // namespace roz::mem
