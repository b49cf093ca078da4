// UTF-8 text: well-formedness, as the decoders of stored rows and keys check
// it, stepping over one character, and Unicode white space (the White_Space
// property), which the readers of SQL, JSON, date/time and number texts trim.
//
// Well-formed means RFC 3629: shortest forms only, no surrogate code points,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace roz::sql {

// The offset of the first byte of the first sequence that is not
// well-formed; none when every sequence is.
std::optional<std::size_t> first_invalid_utf8(std::span<const std::uint8_t> bytes);

inline std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  return first_invalid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) { return !first_invalid_utf8(bytes); }

inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

// Length of the valid sequence starting at text[pos], or 0 when the bytes
// there do not start a valid sequence (also when it is cut off).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// Length of the white-space character starting at text[pos], 0 when none
// does (an invalid sequence is not white space).
std::size_t unicode_white_space_length(std::string_view text, std::size_t pos);

// Removes characters with the Unicode White_Space property from both ends.
// Invalid sequences are not white space and stop the trim.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace roz::sql
