// The cryptographically secure random generator (the operating system's
// entropy through OpenSSL's generator, per thread). No nonce or key may
// ever come from anything weaker, so a generator that cannot deliver is a
// failure of the call that asked: memory that ran out (OpenSSL allocates
// a thread's generator state on its first draw) throws OutOfMemory like
// any failed allocation; a generator refused its entropy stops the process.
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

// The failure of an OpenSSL generator call `operation`, read from (and
// cleared off) OpenSSL's error queue: OutOfMemory when an allocation
// failed or the queue itself could not take the error, else Other.
PlatformError random_generator_failure(std::string_view operation);

}  // namespace roz::platform
