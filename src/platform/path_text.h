// A path as a user gives it: text that may hold a NUL byte, which the
// system reads as the end of the path, so that it would name another file
// than the one given ("kb\0x" names "kb", "data\0/etc" names "data"). Every
// entry that takes a path from a user refuses such a path with this text
// before it looks up, creates or grants anything.
#pragma once

#include <string_view>

namespace roz::platform {

inline constexpr std::string_view kNulInPathMessage = "embedded null character in path";

inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace roz::platform
