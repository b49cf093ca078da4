// PBKDF2 with HMAC-SHA256 over OpenSSL. Parameter policy (minimum and
// maximum iteration counts) belongs to the caller; this computes whatever
// count it is given (at least 1).
#pragma once

#include <cstdint>
#include <span>

namespace roz::platform {

void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out);

}  // namespace roz::platform
