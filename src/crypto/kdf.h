// Passphrase key derivation: a passphrase and a 16-byte salt become a
// 32-byte key-encryption key, through PBKDF2-HMAC-SHA256 (kdf id 1) or
// Argon2id version 0x13 (kdf id 0), with this system's parameter limits and
// messages. Every refusal is the `Io` variant: parameter failures and an
// over-long password with kind invalid input, the two memory failures with
// kind out of memory. Argon2id refuses, before allocating, a memory cost the
// machine cannot hold.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "crypto/subkeys.h"
#include "io/storage_error.h"

namespace roz::crypto {

using SaltView = std::span<const std::uint8_t, 16>;

// 16 bytes from the secure random generator (salts, nonces).
std::array<std::uint8_t, 16> random16();

namespace kdf {

inline constexpr std::uint8_t kArgon2id = 0;
inline constexpr std::uint8_t kPbkdf2 = 1;
inline constexpr std::uint32_t kPbkdf2MinIterations = 600000;
inline constexpr std::uint32_t kPbkdf2MaxIterations = 10000000;
inline constexpr std::uint32_t kPbkdf2DefaultIterations = 600000;
inline constexpr std::uint32_t kArgon2MaxTimeCost = 16;
inline constexpr std::uint32_t kArgon2MaxParallelism = 16777215;

// The three parameters stored beside the kdf id: Argon2id memory cost (KiB),
// time cost and parallelism; PBKDF2 the iteration count and two zeros.
struct KdfParams {
  std::uint32_t memory_kib_or_iterations = 0;
  std::uint32_t time_cost = 0;
  std::uint32_t parallelism = 0;
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// The Argon2id profiles by name: iot, desktop (the default), server.
struct Argon2Profile {
  const char* name;
  KdfParams params;
};
inline constexpr Argon2Profile kArgon2Profiles[] = {
    {"iot", {19456, 2, 1}},
    {"desktop", {65536, 3, 4}},
    {"server", {131072, 4, 4}},
};

// The largest Argon2id memory cost a stored key file or backup may ask for:
// four times the strongest profile. Stored parameters are not authenticated
// before they are used, so without this bound a tampered file could make an
// open allocate up to the machine's whole memory before it is refused.
inline constexpr std::uint32_t kArgon2MaxStoredMemoryKib = 4 * kArgon2Profiles[2].params.memory_kib_or_iterations;

using KekResult = std::expected<SecretKey, io::StorageError>;

KekResult pbkdf2_hmac_sha256(std::span<const std::uint8_t> passphrase, SaltView salt, std::uint32_t iterations);
KekResult argon2id(std::span<const std::uint8_t> passphrase, SaltView salt, std::uint32_t memory_kib,
                   std::uint32_t time_cost, std::uint32_t parallelism);
// The text of the first parameter the derivation would refuse (the limits
// and messages above), or none.
std::optional<std::string> parameter_problem(std::uint8_t kdf_id, const KdfParams& params);
// The same for parameters read from a key file or backup, which also bounds
// the Argon2id memory cost by kArgon2MaxStoredMemoryKib.
std::optional<std::string> stored_parameter_problem(std::uint8_t kdf_id, const KdfParams& params);
// kdf id 1 is PBKDF2 (the first parameter its iteration count); anything
// else is Argon2id.
KekResult derive_kek(std::uint8_t kdf_id, std::span<const std::uint8_t> passphrase, SaltView salt,
                     const KdfParams& params);

// Bytes of block memory Argon2id uses: 4p * floor(m / 4p) KiB, saturating.
std::uint64_t argon2_memory_bytes(std::uint32_t memory_kib, std::uint32_t parallelism);

}  // namespace kdf
}  // namespace roz::crypto
