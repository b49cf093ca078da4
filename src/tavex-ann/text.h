// Number formatting for the package's messages.
//
// Floats are printed with the fewest digits that read back to the same
// value: magnitude bounds in exponential notation ("6.521908718298356e18"),
// everything else in plain decimal notation; non-finite values as NaN, inf
// and -inf. `cat` joins text pieces and integers into one message.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace roz::tavex::text {

std::string plain(float value);
std::string plain(double value);
std::string exponential(double value);

inline void append(std::string& out, std::string_view piece) { out += piece; }
inline void append(std::string& out, const std::string& piece) { out += piece; }
inline void append(std::string& out, const char* piece) { out += piece; }
template <std::integral T>
void append(std::string& out, T value) {
  out += std::to_string(value);
}

template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (append(out, parts), ...);
  return out;
}

}  // namespace roz::tavex::text
