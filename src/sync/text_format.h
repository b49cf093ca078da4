// Message texts: "{}" in a pattern replaced by the arguments in order
// (integers in decimal, strings as they are). The compiler of this
// project has no <format>.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace roz::sync {

namespace detail {
inline std::string piece(std::string_view s) { return std::string(s); }
inline std::string piece(const std::string& s) { return s; }
inline std::string piece(const char* s) { return s; }
template <std::integral T>
std::string piece(T v) { return std::to_string(v); }

inline void fill(std::string& out, std::string_view pattern) { out.append(pattern); }
template <typename First, typename... Rest>
void fill(std::string& out, std::string_view pattern, const First& first, const Rest&... rest) {
  const std::size_t at = pattern.find("{}");
  if (at == std::string_view::npos) {
    out.append(pattern);
    return;
  }
  out.append(pattern.substr(0, at));
  out.append(piece(first));
  fill(out, pattern.substr(at + 2), rest...);
}
}  // namespace detail

template <typename... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::string out;
  detail::fill(out, pattern, args...);
  return out;
}

}  // namespace roz::sync
