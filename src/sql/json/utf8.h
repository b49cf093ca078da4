// Character-level UTF-8 helpers of the JSON reader and the path readers
// (whole-text checks are `sql::is_valid_utf8`). Validity follows RFC 3629: no
// overlong forms, no surrogate code points, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace roz::sql::json {

// Length of the valid sequence starting at text[pos], or 0 when the bytes
// there do not start a valid sequence (also when it is cut off).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// Removes characters with the Unicode White_Space property from both ends.
// Invalid sequences are not white space and stop the trim.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace roz::sql::json
