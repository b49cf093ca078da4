#include "sql/fts/headline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fts_test_util.h"
#include "sql/fts/text_search_functions.h"
#include "sql/fts/tsquery_construction.h"

namespace roz::sql::fts {
namespace {

using namespace testing;

TEST(Headline, MarksPositiveLexemes) {
  struct Case {
    std::uint8_t config;
    std::string document;
    TsQueryTree query;
    std::string headline;
  };
  std::vector<Case> cases;
  cases.push_back({1, "The cats sat", lex("cat"), "The <b>cats</b> sat"});
  cases.push_back({0, "Cats and cats", lex("cats"), "<b>Cats</b> and <b>cats</b>"});
  cases.push_back({1, "The cat", lex("the"), "The cat"});
  cases.push_back({1, "cat dog cat", not_(lex("cat")), "cat dog cat"});
  cases.push_back({1, "cat dog cat", not_(not_(lex("cat"))), "<b>cat</b> dog <b>cat</b>"});
  cases.push_back({1, "cat catalog", lex("cat", true), "<b>cat</b> catalog"});
  cases.push_back({1, "New York, new york!", phrase(lex("new"), lex("york")),
                   "<b>New</b> <b>York</b>, <b>new</b> <b>york</b>!"});
  cases.push_back({1, "", lex("cat"), ""});
  cases.push_back({1, "no match here", lex("cat"), "no match here"});
  cases.push_back({1, "dog", not_(lex("dog")), "dog"});
  // Spaces and punctuation are segments too; two spaces are one segment.
  cases.push_back({0, "a b  c", lex(" "), "a<b> </b>b  c"});
  cases.push_back({0, "x, y", lex(","), "x<b>,</b> y"});
  // The segment is shown as the document spells it.
  cases.push_back({1, "\xC3\x89" "COLES", lex("\xC3\xA9" "cole"), "<b>\xC3\x89" "COLES</b>"});
  for (const Case& c : cases) {
    auto query = encode_tsquery_bytes(*c.query, nullptr);
    auto headline = build_headline(c.config, c.document, *query, nullptr);
    ASSERT_TRUE(headline.has_value()) << error_of(headline);
    EXPECT_EQ(headline->as_text(), c.headline) << c.document;
  }
}

TEST(Headline, FailuresAndCancellation) {
  EXPECT_EQ(error_of(build_headline(1, "cat", std::vector<std::uint8_t>{7}, nullptr)),
            "invalid value: unknown tsquery tag: 7");
  auto query = encode_tsquery_bytes(*lex("cat"), nullptr);
  const CancelFlag set{true};
  EXPECT_TRUE(build_headline(1, "cat", *query, &set).error().is_interrupted());
}

}  // namespace
}  // namespace roz::sql::fts
