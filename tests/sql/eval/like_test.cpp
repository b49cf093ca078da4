#include "sql/eval/like.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "eval_test_util.h"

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

}  // namespace
}  // namespace roz::sql
