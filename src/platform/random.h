// The cryptographically secure random generator (the operating system's
// entropy through OpenSSL's generator, per thread). No nonce or key may
// ever come from anything weaker, so a generator that cannot deliver fails
// the call that asked: it throws OutOfMemory like any failed allocation,
// since memory that ran out is what makes it refuse (OpenSSL allocates a
// thread's generator state on its first draw, and on reseeding).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform_error.h"

namespace roz::platform {

void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

// The failure of an OpenSSL generator call `operation` (OutOfMemory), its
// errors cleared off OpenSSL's queue.
PlatformError random_generator_failure(std::string_view operation);

}  // namespace roz::platform
