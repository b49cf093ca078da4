// Where a byte stands in the text the shell reads (a typed input, piped
// input, a script file), as a user looks for it: the line from 1 and the
// column from 1, counted in characters. A byte that begins no well-formed
// UTF-8 character counts as one character of its own, as the line editor
// shows it (U+FFFD), so columns agree with what is on the screen.
//
// The shell reads text: input holding such a byte is refused whole, with
// the place of the first one ("invalid UTF-8 at line {}, column {}"),
// before any of it runs, and never passed on altered.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roz::cli {

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const TextPosition&) const = default;
};

// Bytes of the character at `at` (1 for a byte that begins none); 0 at the end.
std::size_t character_length(std::string_view text, std::size_t at);
// Characters in `text`, counted as above.
std::size_t count_characters(std::string_view text);

// The place of text[offset] in `text`, whose first byte stands at `start`.
TextPosition position_at(std::string_view text, std::size_t offset, TextPosition start = {});

// The place of the first byte that begins no well-formed character.
std::optional<TextPosition> first_invalid_utf8_position(std::string_view text, TextPosition start = {});

// "invalid UTF-8 at line {}, column {}".
std::string invalid_utf8_message(TextPosition at);

}  // namespace roz::cli
