// The cryptographically secure random generator (the operating system's
// entropy through OpenSSL's generator, per thread). A generator that cannot
// deliver stops the process: no nonce or key may ever come from anything
// weaker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace roz::platform {

void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace roz::platform
