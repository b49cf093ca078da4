#include "core/builder.h"

#include "core/file_system.h"
#include "core/side_files.h"
#include "platform/fatal.h"

namespace roz::core {

using io::StorageError;

DatabaseBuilder& DatabaseBuilder::passphrase(std::span<const std::uint8_t> bytes) {
  // The old buffer goes (and is wiped by its allocator) before the new one
  // takes its place.
  passphrase_.reset();
  passphrase_.emplace(bytes.begin(), bytes.end());
  return *this;
}

std::span<const std::uint8_t> DatabaseBuilder::passphrase_bytes() const {
  if (!passphrase_) return {};
  return *passphrase_;
}

namespace {

std::expected<void, StorageError> check_cache_size(const DatabaseBuilder& b) {
  if (b.cache_size == 0)
    return std::unexpected(StorageError::io(IoErrorKind::InvalidInput, "cache_size must be at least 1 page"));
  return {};
}

std::expected<void, StorageError> check_passphrase(const DatabaseBuilder& b) {
  if (!b.has_passphrase()) return std::unexpected(StorageError::PassphraseRequired{});
  return {};
}

}  // namespace

std::expected<void, StorageError> check_file_options(const DatabaseBuilder& b) {
  for (const std::string* path : {&b.path, b.key_file_path ? &*b.key_file_path : nullptr}) {
    if (path == nullptr) continue;
    if (auto clean = refuse_nul_in_path(*path); !clean) return clean;
  }
  if (auto ok = check_cache_size(b); !ok) return ok;
  if (b.audit.enabled && b.audit.max_rotated_files == 0) {
    return std::unexpected(StorageError::io(IoErrorKind::InvalidInput, "audit max_rotated_files must be at least 1"));
  }
  return check_passphrase(b);
}

std::expected<void, StorageError> check_memory_options(const DatabaseBuilder& b) {
  if (auto ok = check_cache_size(b); !ok) return ok;
  if (b.region_keys) return std::unexpected(StorageError::RegionKeysRequireFile{});
  return check_passphrase(b);
}

std::string key_file_path_of(const DatabaseBuilder& b) {
  if (b.key_file_path) return *b.key_file_path;
  return b.path + kKeyFileSuffix;
}

std::pair<std::uint8_t, crypto::kdf::KdfParams> kdf_choice(const DatabaseBuilder& b) {
  if (b.kdf == KdfKind::Pbkdf2HmacSha256) return {crypto::kdf::kPbkdf2, {b.pbkdf2_iterations, 0, 0}};
  const auto profile = static_cast<std::size_t>(b.argon2_profile);
  platform::check(profile < std::size(crypto::kdf::kArgon2Profiles), "kdf_choice: argon2 profile should be known");
  return {crypto::kdf::kArgon2id, crypto::kdf::kArgon2Profiles[profile].params};
}

std::expected<NewKeyMaterial, StorageError> new_key_material(const DatabaseBuilder& b,
                                                             std::span<const std::uint8_t> passphrase,
                                                             std::uint64_t file_id) {
  const auto [kdf_id, params] = kdf_choice(b);
  auto created = crypto::KeyFile::create(passphrase, file_id, kdf_id, params);
  if (!created) return std::unexpected(created.error());
  NewKeyMaterial out{created->record, std::move(created->keys), std::nullopt};
  if (b.region_keys) out.region_keys = std::move(created->region_keys);
  // Otherwise the region material dies (wiped) with `created`.
  return out;
}

}  // namespace roz::core
