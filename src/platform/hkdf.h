// HKDF-SHA256 (extract-then-expand) over this layer's HMAC. An empty salt
// means the RFC's default, 32 zero bytes, so "zero salt" and "no salt"
// agree. Output is at most 255 hash blocks (8160 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sha256.h"

namespace roz::platform {

inline constexpr std::size_t kHkdfMaxOutput = 255 * kSha256Len;

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The two halves, for callers that expand one pseudorandom key many times.
// The returned key is secret: the caller wipes it.
Sha256Digest hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out);

}  // namespace roz::platform
