// Every fixed label and context string of the file formats, in one place.
//
// Each derived key, tag and digest has its own ASCII label of a fixed
// length. The values decide every key and tag in existing files: they are
// chosen once and never change (a test pins their outputs). All labels are
// distinct.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace roz::io::labels {

// HKDF-SHA256 subkeys of the master key.
inline constexpr std::string_view kDataKey = "roz-data-key-1";
inline constexpr std::string_view kMacKey = "roz-page-mac-key-1";
inline constexpr std::string_view kAuditKey = "roz-audit-chain-key1";
inline constexpr std::string_view kRegionWrapKey = "roz-region-wrap-key-v1";
inline constexpr std::string_view kRegionStoreMacKey = "roz-region-store-mac-key-v1";
// Key-file and key-backup MAC keys: from mac_key (current scheme), from the
// key-encryption key (legacy scheme), from the backup key-encryption key.
inline constexpr std::string_view kKeyFileMacKey = "roz-keyfile-mac-current-v01";
inline constexpr std::string_view kKeyFileMacKeyLegacy = "roz-keyfile-mac-old";
inline constexpr std::string_view kKeyBackupMacKey = "roz-key-backup-mac";
// Subkeys of a region content key, and of one sealed item's content key.
inline constexpr std::string_view kAtomWrapKey = "roz-atom-wrap-key-v1";
inline constexpr std::string_view kRegionIdentityMacKey = "roz-region-identity-mac";
inline constexpr std::string_view kSealEncryptionKey = "roz-seal-encrypt-1";
inline constexpr std::string_view kSealMacKey = "roz-seal-mac-key-1";
// HMAC-SHA256 prefix of a V1 commit slot's tag.
inline constexpr std::string_view kCommitSlotTag = "roz-commit-slot-tag";
// Memory engine idempotency digests: of a caller's key (with its atom kind),
// and of the request that bound it.
inline constexpr std::string_view kIdempotencyKeyDigest = "roz-idem-key-digest-1";
inline constexpr std::string_view kIdempotencyRequestDigest = "roz-idem-req-digest-1";
// BLAKE3 key-derivation context of an overflow chain's payload digest.
inline constexpr std::string_view kOverflowPayloadDigest = "rozaradiz 2024-06-01 overflow chain payload";

static_assert(kDataKey.size() == 14);
static_assert(kMacKey.size() == 18);
static_assert(kAuditKey.size() == 20);
static_assert(kRegionWrapKey.size() == 22);
static_assert(kRegionStoreMacKey.size() == 27);
static_assert(kKeyFileMacKey.size() == 27);
static_assert(kKeyFileMacKeyLegacy.size() == 19);
static_assert(kKeyBackupMacKey.size() == 18);
static_assert(kAtomWrapKey.size() == 20);
static_assert(kRegionIdentityMacKey.size() == 23);
static_assert(kSealEncryptionKey.size() == 18);
static_assert(kSealMacKey.size() == 18);
static_assert(kCommitSlotTag.size() == 19);
static_assert(kOverflowPayloadDigest.size() == 43);
static_assert(kIdempotencyKeyDigest.size() == 21);
static_assert(kIdempotencyRequestDigest.size() == 21);

inline std::span<const std::uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace roz::io::labels
