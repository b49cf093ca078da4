#include "sql/fts/word_break.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/utf8.h>

namespace roz::sql::fts {
namespace {

void append_utf8(char32_t c, std::string& out) {
  std::uint8_t buf[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buf, length, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(length));
}

// Every line of the Unicode Consortium's conformance file: "÷" marks a
// boundary, "×" none, between code points written in hexadecimal.
TEST(WordBreak, ConformanceFile) {
  const char* path = "/usr/share/unicode/auxiliary/WordBreakTest.txt";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path << " is missing (Debian package unicode-data)";
  std::string line;
  int checked = 0;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream in(line);
    std::string item;
    std::string text;
    std::vector<std::size_t> expected;
    while (in >> item) {
      if (item == "\xC3\xB7") {
        expected.push_back(text.size());
      } else if (item != "\xC3\x97") {
        append_utf8(static_cast<char32_t>(std::stoul(item, nullptr, 16)), text);
      }
    }
    EXPECT_EQ(word_boundaries(text), expected) << line;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

TEST(WordBreak, SegmentsCoverTheText) {
  struct Case {
    std::string text;
    std::vector<std::string_view> segments;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"foo-bar a/b", {"foo", "-", "bar", " ", "a", "/", "b"}},
      {"3.14 don't e.g.", {"3.14", " ", "don't", " ", "e.g", "."}},
      {"two  spaces\r\nend", {"two", "  ", "spaces", "\r\n", "end"}},
      // An ill-formed byte is one character of its own.
      {"a\xFF" "b", {"a", "\xFF", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(word_segments(c.text), c.segments) << c.text;
}

}  // namespace
}  // namespace roz::sql::fts
