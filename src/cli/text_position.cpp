#include "cli/text_position.h"

#include "sql/types/utf8.h"

namespace roz::cli {

std::size_t character_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const std::size_t n = sql::utf8_sequence_length(text, at);
  return n == 0 ? 1 : n;
}

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += character_length(text, i)) ++n;
  return n;
}

TextPosition position_at(std::string_view text, std::size_t offset, TextPosition start) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_feed = before.rfind('\n');
  if (line_feed == std::string_view::npos) return {start.line, start.column + count_characters(before)};
  std::size_t lines = 0;
  for (const char c : before) lines += c == '\n' ? 1 : 0;
  return {start.line + lines, 1 + count_characters(before.substr(line_feed + 1))};
}

std::optional<TextPosition> first_invalid_utf8_position(std::string_view text, TextPosition start) {
  const auto bad = sql::first_invalid_utf8(text);
  if (!bad) return std::nullopt;
  return position_at(text, *bad, start);
}

std::string invalid_utf8_message(TextPosition at) {
  return "invalid UTF-8 at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
}

}  // namespace roz::cli
