#include "sql/json/path_step.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.h"

namespace roz::sql::json {
namespace {

TEST(SimplePath, Steps) {
  struct Case {
    std::string text;
    std::string steps;
  };
  const std::vector<Case> cases = {
      {"$.store.book[0].title", "K(store) K(book) I(0) K(title)"},
      {"$[*].id", "* K(id)"},
      {"$[ * ]", "*"},
      {"$[-1]", "I(-1)"},
      {"$[+7]", "I(7)"},
      {"$['x.y']", "K(x.y)"},
      {"$[\"k\"]", "K(k)"},
      {"$[ \"a\" ]", "K( \"a\" )"},
      {"$[\"'a'\"]", "K(a)"},
      {"$[ 1]", "K( 1)"},
      {"$[9223372036854775808]", "K(9223372036854775808)"},
      {"$.a[]", "K(a) K()"},
      {"$.a.0", "K(a) K(0)"},
      {"$..a", "K(a)"},
      {"$.[0]", "I(0)"},
      {"$abc", ""},
      {"a.b", "K(b)"},
      {"$.a b", "K(a b)"},
      {"  $  ", ""},
      {"\xe2\x80\x83$.a\xc2\xa0", "K(a)"},
      {"$", ""},
      {"$.", ""},
      {"", ""},
      {"$.a[", "ERROR unterminated index"},
      {"$[0", "ERROR unterminated index"},
  };
  for (const Case& c : cases) {
    CancelPoll poll;
    EXPECT_EQ(testing::show_steps(parse_simple_path(c.text, poll)), c.steps) << c.text;
  }
}

}  // namespace
}  // namespace roz::sql::json
