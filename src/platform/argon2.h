// Argon2id (version 0x13) over libargon2, computed on the calling thread:
// lanes = parallelism, one thread. Block memory comes from our own
// allocator (64-byte aligned, zero-filled) and is released before return.
//
// Parameter policy (limits, the physical-memory check and their messages)
// belongs to the caller; here a failure is libargon2's verdict: an
// allocation failure is `OutOfMemory`, anything else `InvalidInput`, with
// libargon2's own description. On failure `out` is zeroed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "platform/platform_error.h"

namespace roz::platform {

struct Argon2idParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t time_cost = 0;
  std::uint32_t parallelism = 0;
};

std::expected<void, PlatformError> argon2id(std::span<const std::uint8_t> password,
                                            std::span<const std::uint8_t> salt, const Argon2idParams& params,
                                            std::span<std::uint8_t> out,
                                            std::span<const std::uint8_t> secret = {},
                                            std::span<const std::uint8_t> associated_data = {});

}  // namespace roz::platform
