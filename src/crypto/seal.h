// Sealed content: a second layer of encryption under per-item keys, so that
// destroying a key erases the content cryptographically.
//
// Sealed blob (plaintext length n + 48): a fresh random 16-byte nonce, the
// plaintext under AES-256-CTR with the sealing encryption key (the nonce is
// the first counter block, one 128-bit big-endian counter; the last block
// may be partial), then the HMAC-SHA256 tag under the sealing MAC key over
// the caller's context value (u64 LE), the nonce and the ciphertext. The
// context value binds the blob to its owner (an atom id, a segment id) and
// is not stored: the opener supplies it again. A wrong key, an erased key,
// another context value and a modified blob are one error,
// RegionSealTampered, and nothing is decrypted before the tag matches.
//
// A run of items (a fetched page, a batch of new atoms) opens into one
// reused buffer and draws its nonces from a generator of its own (as the
// page cipher's writer does), so no item pays for an allocation of its
// plaintext or a call into the secure generator.
//
// A bound seal also ties the blob to a short text the opener knows from
// elsewhere (an atom's kind and flags, stored beside the blob), without
// changing what a plain opener checks: its nonce is 6 random bytes R, then
// a 6-byte mark and a 4-byte binding, both MACs of R under the sealing MAC
// key (the binding over the text as well). The tag covers the nonce, so
// neither can be altered; a plain opener reads the nonce as any other, and
// a blob sealed plain carries a mark that matches by chance once in 2^48.
//
// Also here: the short-message HMAC the key stores tag their slots with.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto/subkeys.h"
#include "io/storage_error.h"
#include "platform/secret.h"
#include "platform/sha256.h"

namespace roz::platform {
class Drbg;
}  // namespace roz::platform

namespace roz::crypto {

inline constexpr std::size_t kSealOverhead = 48;

// The two keys of one sealed item, derived from its content key.
struct RegionSealKeys {
  SecretKey encryption_key;
  SecretKey mac_key;

  static RegionSealKeys derive(KeyView content_key);
  void zeroize();
};

namespace seal {
std::vector<std::uint8_t> seal(const RegionSealKeys& keys, std::uint64_t context,
                               std::span<const std::uint8_t> plaintext);
// The nonce drawn from the run's own generator, which can fail (memory
// that ran out while it refills).
std::expected<std::vector<std::uint8_t>, io::StorageError> seal(const RegionSealKeys& keys, std::uint64_t context,
                                                                std::span<const std::uint8_t> plaintext,
                                                                platform::Drbg& nonces);
// The plaintext in a buffer that wipes itself when released.
std::expected<platform::SecretBuffer, io::StorageError> open(const RegionSealKeys& keys, std::uint64_t context,
                                                             std::span<const std::uint8_t> blob);
// The plaintext into `plain`, resized to it (its storage reused when large
// enough); left empty on a failure.
std::expected<void, io::StorageError> open_into(const RegionSealKeys& keys, std::uint64_t context,
                                                std::span<const std::uint8_t> blob, platform::SecretBuffer& plain);

// Bound seals (above): the same blobs, with the nonce carrying `binding`.
std::expected<std::vector<std::uint8_t>, io::StorageError> seal_bound(const RegionSealKeys& keys,
                                                                      std::uint64_t context,
                                                                      std::span<const std::uint8_t> binding,
                                                                      std::span<const std::uint8_t> plaintext,
                                                                      platform::Drbg& nonces);
std::vector<std::uint8_t> seal_bound(const RegionSealKeys& keys, std::uint64_t context,
                                     std::span<const std::uint8_t> binding, std::span<const std::uint8_t> plaintext);

// What a blob's nonce says of `binding`. Meaningful only for a blob that
// opened under `keys` and `context`.
enum class Binding : std::uint8_t { Unbound, Matches, Differs };
Binding binding_of(const RegionSealKeys& keys, std::uint64_t context, std::span<const std::uint8_t> binding,
                   std::span<const std::uint8_t> blob);

}  // namespace seal

platform::Sha256Digest hmac_sha256(KeyView key, std::span<const std::uint8_t> message);
// Recomputes the tag and compares it in constant time.
bool hmac_sha256_verify(KeyView key, std::span<const std::uint8_t> message, std::span<const std::uint8_t, 32> expected);
void wipe32(std::span<std::uint8_t, 32> key);

}  // namespace roz::crypto
