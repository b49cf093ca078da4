// AES-256 key wrap (RFC 3394, default initial value A6A6A6A6A6A6A6A6) over
// OpenSSL. Wrapping n 64-bit semiblocks (n >= 2) gives n + 1 semiblocks;
// unwrapping checks the integrity register, and a wrong key-encryption key
// and a damaged input are indistinguishable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace roz::platform {

inline constexpr std::size_t kKeyWrapOverhead = 8;

// in.size() is a multiple of 8 and at least 16; out.size() == in.size() + 8.
void aes256_key_wrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out);

// in.size() is a multiple of 8 and at least 24; out.size() == in.size() - 8.
// Returns false on an integrity failure, with `out` overwritten with zeros.
[[nodiscard]] bool aes256_key_unwrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
                                     std::span<std::uint8_t> out);

}  // namespace roz::platform
