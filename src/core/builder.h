// DatabaseBuilder: the options of one database, filled by the caller and
// consumed by exactly one of `open`, `create` or `create_in_memory`.
//
// Fields are public and keep their defaults unless assigned; the passphrase
// alone sits behind `passphrase()`, because the builder owns that buffer and
// wipes every byte of its capacity whenever it lets go of it (replacement,
// release of the builder, end of the consuming operation).
//
// The option checks run before any file is touched, in a fixed order, so
// the error a caller sees does not depend on what is on disk.
// `new_key_material` turns the key-derivation choice into the parameters
// of a new key file and derives the keys of a new database.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/audit_config.h"
#include "crypto/key_file.h"
#include "crypto/subkeys.h"
#include "io/storage_error.h"
#include "platform/secret.h"
#include "txn/manager.h"

namespace roz::core {

class Database;
class FileSystem;

using SyncMode = txn::SyncMode;  // full 0, normal 1, off 2
enum class KdfKind : std::uint8_t { Argon2id = 0, Pbkdf2HmacSha256 = 1 };
enum class Argon2Profile : std::uint8_t { Iot = 0, Desktop = 1, Server = 2 };

inline constexpr std::uint64_t kDefaultCacheSize = 256;
inline constexpr const char* kKeyFileSuffix = ".kestrix-keys";

class DatabaseBuilder {
 public:
  std::string path;
  std::optional<std::string> key_file_path;
  std::uint64_t cache_size = kDefaultCacheSize;
  SyncMode sync_mode = SyncMode::Full;
  bool secure_delete = false;
  KdfKind kdf = KdfKind::Argon2id;
  std::uint32_t pbkdf2_iterations = 600000;
  Argon2Profile argon2_profile = Argon2Profile::Desktop;
  bool region_keys = false;
  // How long `open` waits for the file's lock while another open file
  // holds it (a process that is closing it, or was just killed); 0: it
  // fails at once.
  std::chrono::duration<double> lock_timeout{0};
  AuditConfig audit;
  // Where side files and the database file are created and changed; tests
  // put a fault-injecting file system here. Null means the real one.
  FileSystem* file_system = nullptr;

  // Copies `bytes` into a fresh buffer; the previous passphrase, if any, is
  // wiped and freed. An empty passphrase opens a database created with one; creating
  // refuses it.
  DatabaseBuilder& passphrase(std::span<const std::uint8_t> bytes);
  bool has_passphrase() const { return passphrase_.has_value(); }
  std::span<const std::uint8_t> passphrase_bytes() const;
  // Wipes and frees the passphrase now.
  void release_passphrase() { passphrase_.reset(); }

  // Each consumes the builder; its passphrase is wiped whatever the result.
  std::expected<std::shared_ptr<Database>, io::StorageError> open() &&;
  std::expected<std::shared_ptr<Database>, io::StorageError> create() &&;
  std::expected<std::shared_ptr<Database>, io::StorageError> create_in_memory() &&;

 private:
  std::optional<platform::SecretBuffer> passphrase_;
};

// The checks `open` and `create` begin with: cache size, retained audit
// generations, passphrase, in this order.
std::expected<void, io::StorageError> check_file_options(const DatabaseBuilder& builder);
// The checks of `create_in_memory`: cache size, region keys, passphrase.
std::expected<void, io::StorageError> check_memory_options(const DatabaseBuilder& builder);

// The key-file path: the explicit one, else the database path followed by
// ".kestrix-keys".
std::string key_file_path_of(const DatabaseBuilder& builder);

// The KDF id and the three parameters a new key file records.
std::pair<std::uint8_t, crypto::kdf::KdfParams> kdf_choice(const DatabaseBuilder& builder);

struct NewKeyMaterial {
  crypto::KeyFile record;
  crypto::DerivedKeys keys;
  // Present only when the builder asks for region keys.
  std::optional<crypto::RegionStoreKeys> region_keys;
};

std::expected<NewKeyMaterial, io::StorageError> new_key_material(const DatabaseBuilder& builder,
                                                                 std::span<const std::uint8_t> passphrase,
                                                                 std::uint64_t file_id);

}  // namespace roz::core
