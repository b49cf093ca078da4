// text_format: the engine's messages are fixed patterns with "{}"
// placeholders filled in order ("{0}", "{1}" by position; "{{" and "}}"
// are literal braces). Arguments are texts and integers.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace roz::mem {

namespace detail {
inline std::string as_text(std::string_view s) { return std::string(s); }
inline std::string as_text(const std::string& s) { return s; }
inline std::string as_text(const char* s) { return s; }
template <std::integral T>
std::string as_text(T v) {
  return std::to_string(v);
}
std::string fill(std::string_view pattern, const std::string* args, std::size_t count);
}  // namespace detail

template <typename... Args>
std::string format_text(std::string_view pattern, const Args&... args) {
  const std::array<std::string, sizeof...(Args)> texts{detail::as_text(args)...};
  return detail::fill(pattern, texts.data(), texts.size());
}

}  // namespace roz::mem
