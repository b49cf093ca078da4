// The offset of the first sequence that is not well-formed UTF-8: past the
// eight-byte ASCII steps, after multi-byte characters, and for each way a
// sequence fails (a stray continuation byte, an overlong form, a surrogate,
// a code point above U+10FFFF, a sequence cut off at the end).
#include "sql/types/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace roz::sql {
namespace {

TEST(Utf8, FirstInvalidSequence) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> offset;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii, longer than eight bytes", std::nullopt},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"abcdefghij\xff", 10},
      {"\x80", 0},
      {"\xc3\xa9\xff", 2},
      {"a\xc0\xaf", 1},
      {"ab\xed\xa0\x80", 2},
      {"\xf4\x90\x80\x80", 0},
      {"xyz\xe2\x82", 3},
      {"ok\xe2\x82z", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.offset) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), !c.offset);
  }
}

}  // namespace
}  // namespace roz::sql
