// Wrapping one 32-byte key under a 32-byte key-encryption key: AES-256 key
// wrap (RFC 3394, default initial value) into 40 bytes, and the unwrap with
// its integrity check. A wrong key-encryption key and a damaged wrapped key
// are indistinguishable (KeyUnwrapFailed); nothing of a failed unwrap
// survives.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/subkeys.h"
#include "io/storage_error.h"

namespace roz::crypto {

inline constexpr std::size_t kWrappedKeySize = 40;
using WrappedKey = std::array<std::uint8_t, kWrappedKeySize>;
using WrappedKeyView = std::span<const std::uint8_t, kWrappedKeySize>;

WrappedKey aes_kw_wrap(KeyView kek, KeyView key);
std::expected<SecretKey, io::StorageError> aes_kw_unwrap(KeyView kek, WrappedKeyView wrapped);
// The form the memory engine uses for region and atom keys.
std::expected<SecretKey, io::StorageError> unwrap_key(KeyView kek, WrappedKeyView wrapped);

}  // namespace roz::crypto
