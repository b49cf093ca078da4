// The key file (172 bytes, beside the database) and the key backup blob
// (124 bytes): the master key wrapped under a passphrase-derived
// key-encryption key, with the KDF choice and parameters, the database's
// file_id, the format-policy flags and an HMAC-SHA256 tag.
//
// Key file layout (little-endian): magic 0x4B455953 "SYEK" | version 1 |
// file_id u64 | salt[16] | three KDF parameters u32 | cipher_id u8 |
// kdf_id u8 | flags u16 | wrapped master key[40] | page_tag_domain u32 |
// reserved_key[40] | reserved_word u32 | reserved_flag u8 | 3 zero bytes |
// tag[32] over bytes 0..140.
//
// flags: bit 0 the authenticated format (the tag key comes from mac_key,
// so it is checked after the unwrap, and commit slots must be V1), bit 1
// (only with bit 0) the version-2 audit log; valid values 0, 1, 3. Without
// bit 0 (legacy scheme) the tag key comes from the key-encryption key and
// is checked before the unwrap.
//
// Opening checks cheap things first: a foreign or damaged file fails before
// any costly key derivation, a key file of another database with
// KeyFileMismatch, a stored KDF parameter out of range (an Argon2id memory
// cost above the stored-parameter ceiling too) with KeyFileIntegrity naming
// the parameter. No operation writes a file; reading and
// replacing the files is the database handle's. Every key derived on the way is wiped
// before an error is returned, and the master key before a result is.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/kdf.h"
#include "crypto/key_wrap.h"
#include "crypto/subkeys.h"
#include "io/storage_error.h"
#include "platform/sha256.h"

namespace roz::crypto {

inline constexpr std::size_t kKeyFileSize = 172;
inline constexpr std::size_t kKeyFileTagged = 140;
inline constexpr std::uint32_t kKeyFileMagic = 0x4B455953;
inline constexpr std::uint32_t kKeyFileVersion = 1;
inline constexpr std::uint16_t kFlagAuthenticated = 1;
inline constexpr std::uint16_t kFlagAuditV2 = 2;
inline constexpr std::uint16_t kNewKeyFileFlags = kFlagAuthenticated | kFlagAuditV2;
inline constexpr std::uint32_t kNewPageTagDomain = 1;

inline constexpr std::size_t kKeyBackupSize = 124;
inline constexpr std::size_t kKeyBackupTagged = 92;
inline constexpr std::uint32_t kKeyBackupMagic = 0x4B455942;

using KeyFileBytes = std::array<std::uint8_t, kKeyFileSize>;
using KeyBackupBytes = std::array<std::uint8_t, kKeyBackupSize>;
using Salt = std::array<std::uint8_t, 16>;
using Tag = platform::Sha256Digest;

bool valid_key_file_flags(std::uint16_t flags);

namespace keys {
// The legacy-scheme key-file MAC key, from the key-encryption key.
SecretKey derive_keyfile_mac_key_legacy(KeyView kek);
// The key backup's MAC key, from the backup key-encryption key.
SecretKey derive_backup_mac_key(KeyView backup_kek);
}  // namespace keys

struct OpenedKeyFile;

struct KeyFile {
  std::uint32_t magic = kKeyFileMagic;
  std::uint32_t version = kKeyFileVersion;
  std::uint64_t file_id = 0;
  Salt salt{};
  kdf::KdfParams params;
  std::uint8_t cipher_id = 0;
  std::uint8_t kdf_id = kdf::kArgon2id;
  std::uint16_t flags = kNewKeyFileFlags;
  WrappedKey wrapped_master_key{};
  std::uint32_t page_tag_domain = kNewPageTagDomain;
  std::array<std::uint8_t, 40> reserved_key{};
  std::uint32_t reserved_word = 0;
  std::uint8_t reserved_flag = 0;
  std::array<std::uint8_t, 3> zero{};  // must be zero; kept to validate
  Tag tag{};

  bool authenticated() const { return (flags & kFlagAuthenticated) != 0; }

  // Field by field, no checks.
  static KeyFile decode(std::span<const std::uint8_t, kKeyFileSize> bytes);
  // Bytes 137..139 are written as zeros.
  KeyFileBytes encode() const;

  // A new random master key wrapped under the passphrase: flags 3,
  // page_tag_domain 1, fresh salt, zero reserved fields, tagged.
  static std::expected<OpenedKeyFile, io::StorageError> create(std::span<const std::uint8_t> passphrase,
                                                               std::uint64_t file_id, std::uint8_t kdf_id,
                                                               const kdf::KdfParams& params);
  static std::expected<OpenedKeyFile, io::StorageError> open_with_passphrase(
      std::span<const std::uint8_t, kKeyFileSize> bytes, std::span<const std::uint8_t> passphrase,
      std::uint64_t header_file_id);
  // A freshly tagged record from its parts (a restore from a backup): the
  // current scheme keys the tag from `mac_key`, the legacy scheme from `kek`.
  static std::expected<KeyFile, io::StorageError> rebuild(std::uint64_t file_id, const Salt& salt,
                                                          std::uint8_t kdf_id, const kdf::KdfParams& params,
                                                          std::uint16_t flags, const WrappedKey& wrapped_master_key,
                                                          std::uint32_t page_tag_domain, KeyView kek, KeyView mac_key);

  static Tag compute_tag(KeyView keyfile_mac_key, std::span<const std::uint8_t, kKeyFileTagged> encoded);
  std::expected<void, io::StorageError> verify_tag(KeyView keyfile_mac_key) const;
  // Verifies the record with only the key-encryption key in hand.
  std::expected<void, io::StorageError> unwrap_master_key(KeyView kek) const;

  // Re-tag: cipher_id becomes 0, everything else is kept.
  void reseal(KeyView keyfile_mac_key);
  void reseal_legacy(KeyView kek);
  void require_authenticated_slots(KeyView keyfile_mac_key);
  void require_audit_v2(KeyView keyfile_mac_key);
};

struct OpenedKeyFile {
  KeyFile record;
  DerivedKeys keys;
  RegionStoreKeys region_keys;
};

struct OpenedKeyBackup;

struct KeyBackup {
  std::uint32_t magic = kKeyBackupMagic;
  std::uint32_t version = kKeyFileVersion;
  std::uint64_t file_id = 0;
  std::uint8_t cipher_id = 0;
  std::uint8_t kdf_id = kdf::kArgon2id;
  std::uint16_t flags = kNewKeyFileFlags;
  kdf::KdfParams params;
  Salt salt{};
  WrappedKey wrapped_master_key{};
  std::uint32_t page_tag_domain = kNewPageTagDomain;
  Tag tag{};

  static KeyBackup decode(std::span<const std::uint8_t, kKeyBackupSize> bytes);
  KeyBackupBytes encode() const;

  // Escrows `master_key` under the backup passphrase, with a fresh salt and
  // the key file's file_id, KDF, parameters, flags and page_tag_domain.
  static std::expected<KeyBackup, io::StorageError> create(KeyView master_key,
                                                           std::span<const std::uint8_t> backup_passphrase,
                                                           const KeyFile& key_file);
  static std::expected<OpenedKeyBackup, io::StorageError> open(std::span<const std::uint8_t, kKeyBackupSize> bytes,
                                                               std::span<const std::uint8_t> backup_passphrase);
};

struct OpenedKeyBackup {
  SecretKey master_key;
  DerivedKeys keys;
  std::uint64_t file_id;
  std::uint8_t kdf_id;
  kdf::KdfParams params;
  std::uint16_t flags;
  std::uint32_t page_tag_domain;
};

}  // namespace roz::crypto
