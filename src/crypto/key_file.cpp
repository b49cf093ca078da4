#include "crypto/key_file.h"

#include <algorithm>

#include "io/labels.h"
#include "platform/bytes.h"
#include "platform/constant_time.h"
#include "platform/hmac_sha256.h"
#include "platform/random.h"

namespace roz::crypto {
namespace {

using io::StorageError;
using platform::load_le;
using platform::store_le;

template <std::size_t N>
void read_bytes(std::span<const std::uint8_t> b, std::size_t at, std::array<std::uint8_t, N>& out) {
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

template <std::size_t N>
void write_bytes(std::span<std::uint8_t> b, std::size_t at, const std::array<std::uint8_t, N>& in) {
  std::copy(in.begin(), in.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

bool tags_equal(const Tag& a, const Tag& b) { return platform::constant_time_equal(a, b); }

std::unexpected<StorageError> integrity(bool backup = false) {
  return std::unexpected(StorageError(StorageError::KeyFileIntegrity{backup, {}}));
}

// The key-encryption key from parameters read from a file, which nothing has
// authenticated yet: a parameter out of range (an Argon2id memory cost above
// the stored-parameter ceiling too) is damage to the file, refused before
// any derivation starts.
kdf::KekResult derive_stored_kek(std::uint8_t kdf_id, std::span<const std::uint8_t> passphrase, SaltView salt,
                                 const kdf::KdfParams& params, bool backup) {
  if (auto problem = kdf::stored_parameter_problem(kdf_id, params)) {
    return std::unexpected(StorageError(StorageError::KeyFileIntegrity{backup, std::move(*problem)}));
  }
  return kdf::derive_kek(kdf_id, passphrase, salt, params);
}

}  // namespace

bool valid_key_file_flags(std::uint16_t flags) { return flags == 0 || flags == 1 || flags == 3; }

namespace keys {
SecretKey derive_keyfile_mac_key_legacy(KeyView kek) { return derive_subkey(kek, io::labels::kKeyFileMacKeyLegacy); }
SecretKey derive_backup_mac_key(KeyView backup_kek) { return derive_subkey(backup_kek, io::labels::kKeyBackupMacKey); }
}  // namespace keys

KeyFile KeyFile::decode(std::span<const std::uint8_t, kKeyFileSize> b) {
  KeyFile k;
  k.magic = load_le<std::uint32_t>(b, 0);
  k.version = load_le<std::uint32_t>(b, 4);
  k.file_id = load_le<std::uint64_t>(b, 8);
  read_bytes(b, 16, k.salt);
  k.params = {load_le<std::uint32_t>(b, 32), load_le<std::uint32_t>(b, 36), load_le<std::uint32_t>(b, 40)};
  k.cipher_id = b[44];
  k.kdf_id = b[45];
  k.flags = load_le<std::uint16_t>(b, 46);
  read_bytes(b, 48, k.wrapped_master_key);
  k.page_tag_domain = load_le<std::uint32_t>(b, 88);
  read_bytes(b, 92, k.reserved_key);
  k.reserved_word = load_le<std::uint32_t>(b, 132);
  k.reserved_flag = b[136];
  read_bytes(b, 137, k.zero);
  read_bytes(b, 140, k.tag);
  return k;
}

KeyFileBytes KeyFile::encode() const {
  KeyFileBytes b{};
  store_le<std::uint32_t>(b, 0, magic);
  store_le<std::uint32_t>(b, 4, version);
  store_le<std::uint64_t>(b, 8, file_id);
  write_bytes(b, 16, salt);
  store_le<std::uint32_t>(b, 32, params.memory_kib_or_iterations);
  store_le<std::uint32_t>(b, 36, params.time_cost);
  store_le<std::uint32_t>(b, 40, params.parallelism);
  b[44] = cipher_id;
  b[45] = kdf_id;
  store_le<std::uint16_t>(b, 46, flags);
  write_bytes(b, 48, wrapped_master_key);
  store_le<std::uint32_t>(b, 88, page_tag_domain);
  write_bytes(b, 92, reserved_key);
  store_le<std::uint32_t>(b, 132, reserved_word);
  b[136] = reserved_flag;
  write_bytes(b, 140, tag);
  return b;
}

Tag KeyFile::compute_tag(KeyView keyfile_mac_key, std::span<const std::uint8_t, kKeyFileTagged> encoded) {
  return platform::hmac_sha256(keyfile_mac_key, encoded);
}

std::expected<void, StorageError> KeyFile::verify_tag(KeyView keyfile_mac_key) const {
  const KeyFileBytes b = encode();
  if (!tags_equal(compute_tag(keyfile_mac_key, std::span(b).first<kKeyFileTagged>()), tag)) return integrity();
  return {};
}

void KeyFile::reseal(KeyView keyfile_mac_key) {
  cipher_id = 0;
  const KeyFileBytes b = encode();
  tag = compute_tag(keyfile_mac_key, std::span(b).first<kKeyFileTagged>());
}

void KeyFile::reseal_legacy(KeyView kek) { reseal(keys::derive_keyfile_mac_key_legacy(kek).bytes()); }

void KeyFile::require_authenticated_slots(KeyView keyfile_mac_key) {
  flags = static_cast<std::uint16_t>(flags | kFlagAuthenticated);
  reseal(keyfile_mac_key);
}

void KeyFile::require_audit_v2(KeyView keyfile_mac_key) {
  flags = static_cast<std::uint16_t>(flags | kFlagAuthenticated | kFlagAuditV2);
  reseal(keyfile_mac_key);
}

std::expected<OpenedKeyFile, StorageError> KeyFile::create(std::span<const std::uint8_t> passphrase,
                                                           std::uint64_t file_id, std::uint8_t kdf_id,
                                                           const kdf::KdfParams& params) {
  KeyFile k;
  k.salt = random16();
  SecretKey master;
  platform::random_bytes(master.mutable_bytes());
  auto kek = kdf::derive_kek(kdf_id, passphrase, k.salt, params);
  if (!kek) return std::unexpected(kek.error());
  k.file_id = file_id;
  k.params = params;
  k.kdf_id = kdf_id;
  k.wrapped_master_key = aes_kw_wrap(kek->bytes(), master.bytes());
  DerivedKeys derived = DerivedKeys::derive(master.bytes());
  RegionStoreKeys region = derive_region_store_keys(master.bytes());
  k.reseal(keys::derive_keyfile_mac_key(derived.mac_key.bytes()).bytes());
  return OpenedKeyFile{k, std::move(derived), std::move(region)};
}

std::expected<OpenedKeyFile, StorageError> KeyFile::open_with_passphrase(
    std::span<const std::uint8_t, kKeyFileSize> bytes, std::span<const std::uint8_t> passphrase,
    std::uint64_t header_file_id) {
  const KeyFile k = decode(bytes);
  if (k.magic != kKeyFileMagic) return std::unexpected(StorageError::InvalidKeyFileMagic{});
  if (k.version != kKeyFileVersion) return std::unexpected(StorageError::UnsupportedVersion{k.version});
  if (k.cipher_id > 1) return std::unexpected(StorageError::UnsupportedCipher{k.cipher_id});
  if (k.kdf_id > 1) return std::unexpected(StorageError::UnsupportedKdf{k.kdf_id});
  if (!valid_key_file_flags(k.flags)) return integrity();
  if (k.reserved_flag > 1 || std::any_of(k.zero.begin(), k.zero.end(), [](std::uint8_t z) { return z != 0; })) {
    return integrity();
  }
  if (k.file_id != header_file_id) return std::unexpected(StorageError::KeyFileMismatch{});

  auto kek = derive_stored_kek(k.kdf_id, passphrase, k.salt, k.params, false);
  if (!kek) return std::unexpected(kek.error());
  if (!k.authenticated()) {
    if (auto ok = k.verify_tag(keys::derive_keyfile_mac_key_legacy(kek->bytes()).bytes()); !ok) return integrity();
  }
  auto master = aes_kw_unwrap(kek->bytes(), k.wrapped_master_key);
  if (!master) return std::unexpected(StorageError::BadPassphrase{});
  DerivedKeys derived = DerivedKeys::derive(master->bytes());
  if (k.authenticated()) {
    if (auto ok = k.verify_tag(keys::derive_keyfile_mac_key(derived.mac_key.bytes()).bytes()); !ok) {
      derived.zeroize();
      return integrity();
    }
  }
  RegionStoreKeys region = derive_region_store_keys(master->bytes());
  return OpenedKeyFile{k, std::move(derived), std::move(region)};
}

std::expected<void, StorageError> KeyFile::unwrap_master_key(KeyView kek) const {
  if (!authenticated()) return verify_tag(keys::derive_keyfile_mac_key_legacy(kek).bytes());
  auto master = aes_kw_unwrap(kek, wrapped_master_key);
  if (!master) return std::unexpected(StorageError::BadPassphrase{});
  const DerivedKeys derived = DerivedKeys::derive(master->bytes());
  return verify_tag(keys::derive_keyfile_mac_key(derived.mac_key.bytes()).bytes());
}

std::expected<KeyFile, StorageError> KeyFile::rebuild(std::uint64_t file_id, const Salt& salt, std::uint8_t kdf_id,
                                                      const kdf::KdfParams& params, std::uint16_t flags,
                                                      const WrappedKey& wrapped_master_key,
                                                      std::uint32_t page_tag_domain, KeyView kek, KeyView mac_key) {
  if (!valid_key_file_flags(flags)) return integrity();
  KeyFile k;
  k.file_id = file_id;
  k.salt = salt;
  k.kdf_id = kdf_id;
  k.params = params;
  k.flags = flags;
  k.wrapped_master_key = wrapped_master_key;
  k.page_tag_domain = page_tag_domain;
  if (k.authenticated()) {
    k.reseal(keys::derive_keyfile_mac_key(mac_key).bytes());
  } else {
    k.reseal_legacy(kek);
  }
  return k;
}

KeyBackup KeyBackup::decode(std::span<const std::uint8_t, kKeyBackupSize> b) {
  KeyBackup k;
  k.magic = load_le<std::uint32_t>(b, 0);
  k.version = load_le<std::uint32_t>(b, 4);
  k.file_id = load_le<std::uint64_t>(b, 8);
  k.cipher_id = b[16];
  k.kdf_id = b[17];
  k.flags = load_le<std::uint16_t>(b, 18);
  k.params = {load_le<std::uint32_t>(b, 20), load_le<std::uint32_t>(b, 24), load_le<std::uint32_t>(b, 28)};
  read_bytes(b, 32, k.salt);
  read_bytes(b, 48, k.wrapped_master_key);
  k.page_tag_domain = load_le<std::uint32_t>(b, 88);
  read_bytes(b, 92, k.tag);
  return k;
}

KeyBackupBytes KeyBackup::encode() const {
  KeyBackupBytes b{};
  store_le<std::uint32_t>(b, 0, magic);
  store_le<std::uint32_t>(b, 4, version);
  store_le<std::uint64_t>(b, 8, file_id);
  b[16] = cipher_id;
  b[17] = kdf_id;
  store_le<std::uint16_t>(b, 18, flags);
  store_le<std::uint32_t>(b, 20, params.memory_kib_or_iterations);
  store_le<std::uint32_t>(b, 24, params.time_cost);
  store_le<std::uint32_t>(b, 28, params.parallelism);
  write_bytes(b, 32, salt);
  write_bytes(b, 48, wrapped_master_key);
  store_le<std::uint32_t>(b, 88, page_tag_domain);
  write_bytes(b, 92, tag);
  return b;
}

namespace {

Tag backup_tag(KeyView backup_kek, const KeyBackup& backup) {
  const KeyBackupBytes b = backup.encode();
  return platform::hmac_sha256(keys::derive_backup_mac_key(backup_kek).bytes(),
                               std::span(b).first<kKeyBackupTagged>());
}

}  // namespace

std::expected<KeyBackup, StorageError> KeyBackup::create(KeyView master_key,
                                                         std::span<const std::uint8_t> backup_passphrase,
                                                         const KeyFile& key_file) {
  KeyBackup k;
  k.file_id = key_file.file_id;
  k.kdf_id = key_file.kdf_id;
  k.flags = key_file.flags;
  k.params = key_file.params;
  k.page_tag_domain = key_file.page_tag_domain;
  k.salt = random16();
  auto kek = kdf::derive_kek(k.kdf_id, backup_passphrase, k.salt, k.params);
  if (!kek) return std::unexpected(kek.error());
  k.wrapped_master_key = aes_kw_wrap(kek->bytes(), master_key);
  k.tag = backup_tag(kek->bytes(), k);
  return k;
}

std::expected<OpenedKeyBackup, StorageError> KeyBackup::open(std::span<const std::uint8_t, kKeyBackupSize> bytes,
                                                             std::span<const std::uint8_t> backup_passphrase) {
  const KeyBackup k = decode(bytes);
  if (k.magic != kKeyBackupMagic) return std::unexpected(StorageError::InvalidMagic{kKeyBackupMagic, k.magic});
  if (k.version != kKeyFileVersion) return std::unexpected(StorageError::UnsupportedVersion{k.version});
  if (k.cipher_id > 1) return std::unexpected(StorageError::UnsupportedCipher{k.cipher_id});
  if (k.kdf_id > 1) return std::unexpected(StorageError::UnsupportedKdf{k.kdf_id});
  if (!valid_key_file_flags(k.flags)) return integrity(true);
  auto kek = derive_stored_kek(k.kdf_id, backup_passphrase, k.salt, k.params, true);
  if (!kek) return std::unexpected(kek.error());
  if (!tags_equal(backup_tag(kek->bytes(), k), k.tag)) return integrity(true);
  auto master = aes_kw_unwrap(kek->bytes(), k.wrapped_master_key);
  if (!master) return std::unexpected(StorageError::BadPassphrase{});
  DerivedKeys derived = DerivedKeys::derive(master->bytes());
  return OpenedKeyBackup{std::move(*master), std::move(derived), k.file_id, k.kdf_id, k.params, k.flags,
                         k.page_tag_domain};
}

}  // namespace roz::crypto
