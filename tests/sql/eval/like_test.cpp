#include "sql/eval/like.h"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "eval_test_util.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

using testing::show;

struct LikeCase {
  Value value;
  Value pattern;
  std::optional<Value> escape;
  bool negated;
  std::string expected;
};

TEST(Like, MatchingNullsAndErrors) {
  const std::string at_limit(kMaxLikePatternBytes, '%');
  const std::string over_limit(kMaxLikePatternBytes + 1, '%');
  const LikeCase cases[] = {
      {Value::text("abc"), Value::text("A%"), {}, false, "TRUE"},
      {Value::text("ABC"), Value::text("a_c"), {}, false, "TRUE"},
      {Value::text("äbc"), Value::text("Äbc"), {}, false, "FALSE"},  // only ASCII folds
      {Value::text("äbc"), Value::text("_bc"), {}, false, "TRUE"},   // one character, two bytes
      {Value::text("a%b"), Value::text("a\\%b"), Value::text("\\"), false, "TRUE"},
      {Value::text("axb"), Value::text("a\\%b"), Value::text("\\"), false, "FALSE"},
      {Value::text("a_b"), Value::text("a\\_b"), Value::text("\\"), false, "TRUE"},
      {Value::text("a\\b"), Value::text("a\\\\b"), Value::text("\\"), false, "TRUE"},
      {Value::text("ab"), Value::text("ab\\"), Value::text("\\"), false, "FALSE"},  // trailing escape is literal
      {Value::text("ab\\"), Value::text("ab\\"), Value::text("\\"), false, "TRUE"},
      {Value::text("a%b"), Value::text("aé%b"), Value::text("é"), false, "TRUE"},  // multi-byte escape
      {Value::text(""), Value::text("%"), {}, false, "TRUE"},
      {Value::text(""), Value::text("_"), {}, false, "FALSE"},
      {Value::text("abc"), Value::text("%%%"), {}, false, "TRUE"},
      {Value::text("aXbXc"), Value::text("%b%c"), {}, false, "TRUE"},
      {Value::text("aXbXd"), Value::text("%b%c"), {}, false, "FALSE"},
      {Value::text("abcabd"), Value::text("%abd"), {}, false, "TRUE"},  // backtracking into the %
      {Value::text("aaa"), Value::text("a%a%a"), {}, false, "TRUE"},
      {Value::text("aa"), Value::text("a%a%a"), {}, false, "FALSE"},
      {Value::text("abc"), Value::text("abc"), {}, true, "FALSE"},  // NOT LIKE
      {Value::text("abc"), Value::text("ab"), {}, true, "TRUE"},
      {Value::null(), Value::integer(5), {}, false, "NULL"},  // NULL before the type check
      {Value::text("x"), Value::null(), {}, false, "NULL"},
      {Value::integer(5), Value::text("x"), {}, false, "ERR type mismatch: expected TEXT, got INTEGER"},
      {Value::text("x"), Value::blob({}), {}, false, "ERR type mismatch: expected TEXT, got BLOB"},
      {Value::text("x"), Value::text("x"), Value::null(), false, "NULL"},
      {Value::text("x"), Value::text("x"), Value::text(""), false, "ERR invalid value: ESCAPE must be a single character"},
      {Value::text("x"), Value::text("x"), Value::text("ab"), false,
       "ERR invalid value: ESCAPE must be a single character"},
      {Value::text("x"), Value::text("x"), Value::integer(1), false, "ERR type mismatch: expected TEXT, got non-text"},
      {Value::text("abc"), Value::text(at_limit), {}, false, "TRUE"},
      {Value::text("abc"), Value::text(over_limit), {}, false,
       "ERR invalid value: LIKE pattern too long (10001 chars, max 10000)"},
  };
  for (const LikeCase& c : cases) {
    const Value* escape = c.escape ? &*c.escape : nullptr;
    EXPECT_EQ(show(like_match(c.value, c.pattern, escape, c.negated)), c.expected)
        << show(c.value) << " LIKE " << show(c.pattern).substr(0, 40);
  }
}

// A prepared pattern answers as the matcher does, for patterns of every
// shape (the searched ones and the rest), with and without an escape.
TEST(Like, PreparedPatternsAgreeWithTheMatcher) {
  std::mt19937_64 rng(test::storage_seed("Like.PreparedPatternsAgreeWithTheMatcher"));
  const char* const pieces[] = {"a", "A", "b", "Z", "z", "1", "\xc3\xa9", "\xc3\x89", "%", "_", "!"};
  auto random_text = [&](std::size_t max, bool wild) {
    std::string out;
    const std::size_t n = rng() % (max + 1);
    const std::size_t choices = wild ? std::size(pieces) : std::size(pieces) - 3;
    for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % choices];
    return out;
  };
  for (int round = 0; round < test::rounds(4000); ++round) {
    std::string pattern = random_text(4, rng() % 4 == 0);
    if (rng() % 2 == 0) pattern = "%" + pattern;
    if (rng() % 2 == 0) pattern += "%";
    const std::optional<char32_t> escape = rng() % 5 == 0 ? std::optional<char32_t>('!') : std::nullopt;
    const LikePattern prepared(pattern, escape);
    for (int t = 0; t < 8; ++t) {
      const std::string text = random_text(7, true);
      EXPECT_EQ(prepared.matches(text), like_matches(text, pattern, escape))
          << "'" << text << "' LIKE '" << pattern << "'" << (escape ? " ESCAPE '!'" : "");
    }
  }
}

}  // namespace
}  // namespace roz::sql
