#include "sql/json/path_step.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace roz::sql::json {
namespace {

std::string show(const std::expected<JsonPath, JsonError>& p) {
  if (!p) return "error: " + p.error().message();
  std::string out;
  for (const PathStep& s : *p) {
    if (!out.empty()) out += " ";
    switch (s.kind) {
      case PathStep::Kind::Key: out += "K(" + s.key_text + ")"; break;
      case PathStep::Kind::Index: out += "I(" + std::to_string(s.index_value) + ")"; break;
      case PathStep::Kind::Wildcard: out += "*"; break;
    }
  }
  return out;
}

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
      {"$.a[", "error: unterminated index"},
      {"$[0", "error: unterminated index"},
  };
  for (const Case& c : cases) {
    CancelPoll poll;
    EXPECT_EQ(show(parse_simple_path(c.text, poll)), c.steps) << c.text;
  }
}

}  // namespace
}  // namespace roz::sql::json
