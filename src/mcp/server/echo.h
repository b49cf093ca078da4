// Echoes of caller-supplied text in error messages (argument values, member
// names, tool names): at most kEchoBytes of the text, cut on a character
// boundary, then "... (N bytes)" with the full length when it was cut. A
// huge argument therefore makes a short error, never one as large as the
// argument (which might not even fit a response frame).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace roz::mcp {

inline constexpr std::size_t kEchoBytes = 64;

// The part of `text` that is echoed: all of it when it fits.
std::string_view echo_prefix(std::string_view text);
// What follows the echoed part: empty, or "... (N bytes)".
std::string echo_suffix(std::string_view text);
// The prefix and the suffix.
std::string echo_text(std::string_view text);
// The prefix in backquotes, then the suffix.
std::string echo_name(std::string_view text);

}  // namespace roz::mcp
