#include "cli/text_position.h"

#include <gtest/gtest.h>

namespace roz::cli {
namespace {

// Places count characters as the editor shows them: a well-formed
// character of any length is one column, a byte that begins none is one.
TEST(TextPosition, LinesAndColumnsOfTheFirstBadByte) {
  const struct {
    std::string text;
    TextPosition start;
    std::optional<TextPosition> bad;
  } cases[] = {
      {"SELECT 'ok';", {}, std::nullopt},
      {"\xff", {}, TextPosition{1, 1}},
      {"caf\xe9'", {}, TextPosition{1, 4}},
      {"\u00e9\u20ac\U0001F600\xc0\xaf", {}, TextPosition{1, 4}},
      {"a\nbc\n\xed\xa0\x80", {}, TextPosition{3, 1}},  // a surrogate is not well-formed
      {"ab\xff", {7, 5}, TextPosition{7, 7}},           // a text that begins mid-line
      {"ab\ncd\xff", {7, 5}, TextPosition{8, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8_position(c.text, c.start), c.bad) << c.text;
  }
  EXPECT_EQ(count_characters("a\xe2\x82" "b\u00e9"), 5u);
  EXPECT_EQ(invalid_utf8_message({2, 38}), "invalid UTF-8 at line 2, column 38");
}

}  // namespace
}  // namespace roz::cli
