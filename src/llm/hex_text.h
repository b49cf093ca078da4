// Digests as the LLM layer writes them: lower-case hex, two characters per
// byte, high nibble first.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace roz::llm {

inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace roz::llm
