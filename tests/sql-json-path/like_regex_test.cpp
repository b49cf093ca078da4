#include "sql-json-path/parser/like_regex.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace roz::jsonpath {
namespace {

TEST(LikeRegex, FlagsAndMatching) {
  struct Case {
    std::string pattern;
    std::optional<std::string> flags;
    std::string kept_flags;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"^ab", std::nullopt, "", "abc", true},
      {"^ab", std::nullopt, "", "cab", false},
      {"b", std::nullopt, "", "abc", true},
      {"B", "ii", "i", "abc", true},
      {"^b$", "mi", "mi", "a\nB\nc", true},
      {"^b$", "", "", "a\nb\nc", false},
      {"^b$", "mim", "mi", "a\nb", true},
      {"a.b", "s", "s", "a\nb", true},
      {"a.b", std::nullopt, "", "a\nb", false},
      {"a.b", "q", "q", "axb", false},
      {"a.b", "q", "q", "xa.by", true},
      {"a.b", "qi", "qi", "A.B", true},
      {"a\\bc", std::nullopt, "", "a\bc", true},
      {"a\\bc", std::nullopt, "", "a c", false},
      {"a\\\\b", std::nullopt, "", "a\\b", true},
      {"\\d+", std::nullopt, "", "x42", true},
  };
  for (const Case& c : cases) {
    auto compiled = compile_like_regex(c.pattern, c.flags);
    ASSERT_TRUE(compiled) << c.pattern;
    EXPECT_EQ(compiled->flags, c.kept_flags) << c.pattern;
    EXPECT_EQ(compiled->matches(c.text), c.matches) << c.pattern << " on " << c.text;
  }
  for (auto [pattern, flags] : std::vector<std::pair<std::string, std::string>>{
           {"a", "x"}, {"a", "g"}, {"a", "ig"}, {"(", ""}, {"a{2,99999}", ""}}) {
    EXPECT_FALSE(compile_like_regex(pattern, flags)) << pattern << " flag " << flags;
  }
  EXPECT_EQ(compile_like_regex("a", "ix").error(), "XQuery \"x\" flag (expanded regular expressions) is not implemented");
  EXPECT_EQ(compile_like_regex("a", "z").error(), "Unrecognized flag character \"z\" in LIKE_REGEX predicate.");
}

}  // namespace
}  // namespace roz::jsonpath
