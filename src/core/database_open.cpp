// Opening an existing database, creating a new one beside its key file,
// and creating one in memory. Each consumes its builder (whose passphrase
// is wiped when the builder goes, whatever the outcome) and ends in
// Database::finish_open.
//
// Order matters for what a failure leaves behind: every check that needs
// no file runs first; `open` takes the file's lock before reading anything
// else, so a second opener waits for it (up to the builder's lock timeout)
// and then fails; `create` refuses leftover side files before it makes
// anything, and removes what it made (key file first) when a later step
// fails.
#include <algorithm>
#include <utility>

#include "core/audit_segment.h"
#include "core/created_files.h"
#include "core/database.h"
#include "core/file_roles.h"
#include "core/passphrase.h"
#include "core/side_files.h"
#include "crypto/page_cipher.h"
#include "io/file_header.h"
#include "io/memory_io.h"
#include "io/mmap_io.h"
#include "platform/bytes.h"
#include "platform/random.h"

namespace roz::core {

using io::StorageError;
using DbResult = std::expected<std::shared_ptr<Database>, StorageError>;

namespace {

std::unexpected<StorageError> fail(StorageError e) { return std::unexpected(std::move(e)); }

FileSystem& fs_of(const DatabaseBuilder& b) { return b.file_system != nullptr ? *b.file_system : FileSystem::posix(); }

platform::SecretKey keyfile_mac_key(const crypto::DerivedKeys& keys) {
  return crypto::keys::derive_keyfile_mac_key(keys.mac_key.bytes());
}

std::array<std::uint8_t, 32> check_value(const crypto::DerivedKeys& keys) {
  return crypto::keys::key_check_value(keys.mac_key.bytes(), keys.data_key.bytes());
}

std::uint64_t random_file_id() { return platform::load_le<std::uint64_t>(platform::random_array<8>(), 0); }

// A file shorter than its commit's high-water mark was cut short (a copy
// that stopped, a truncate): said as such, before the mapping extends a
// short file and reading the missing pages reports them as tampered with.
// Every commit, backup and compaction leaves the file at least that long.
// The commit is the one the transaction manager opens.
std::expected<void, StorageError> refuse_truncated(const io::FileHeader& header, std::uint64_t length,
                                                   crypto::KeyView mac_key, bool require_v1) {
  const bool v1 = (header.v1_required & 1) != 0 || require_v1;
  const auto choice = txn::choose_commit_slot(header, mac_key, v1);
  if (!choice) return {};  // the transaction manager says what is wrong with the slots
  const std::uint32_t high_water_mark = header.slots[choice->index].high_water_mark;
  const std::uint64_t end = io::frame_offset(high_water_mark);
  if (length < end) return std::unexpected(truncated_file(length, high_water_mark, end));
  return {};
}

// A key file whose file_id is not the header's: it belongs to another
// database, or the header's file_id was damaged, or its own. Only now, with
// the cheap check failed, are the key file's keys derived (under its own
// file_id): where they authenticate a commit slot of the file, the header
// is what is damaged; where the key file fails its own integrity check, the
// key file is.
StorageError mismatched_key_file(const io::FileHeader& header,
                                 std::span<const std::uint8_t, crypto::kKeyFileSize> key_record,
                                 const DatabaseBuilder& b, const std::string& key_path) {
  const std::uint64_t own_file_id = crypto::KeyFile::decode(key_record).file_id;
  auto own = crypto::KeyFile::open_with_passphrase(key_record, b.passphrase_bytes(), own_file_id);
  if (!own && own.error().is<StorageError::KeyFileIntegrity>()) {
    return std::move(own.error()).in_file(kKeyFileRole, key_path);
  }
  bool header_damaged = false;
  if (own) {
    for (const io::CommitSlot& slot : header.slots) {
      header_damaged = header_damaged || slot_confirms(slot, own->keys, own->record.authenticated());
    }
  }
  return StorageError(StorageError::KeyFileMismatch{b.path, header_damaged}).in_file(kKeyFileRole, key_path);
}

DbResult open_database(DatabaseBuilder& b) {
  if (auto ok = check_file_options(b); !ok) return fail(ok.error());
  FileSystem& fs = fs_of(b);
  const std::string key_path = key_file_path_of(b);

  const auto in_database = [&](StorageError e) { return fail(std::move(e).in_file(kDatabaseFileRole, b.path)); };
  auto fd = fs.open_database_file(b.path);
  if (!fd) return in_database(StorageError::io(fd.error()));
  if (auto locked = io::fs::lock_exclusive(fd->get(), b.lock_timeout); !locked) return in_database(locked.error());
  auto length = fs.size(fd->get());
  if (!length) return in_database(StorageError::io(length.error()));
  if (*length < io::kFileHeaderSize) return in_database(shorter_than_header(*length, io::kFileHeaderSize));
  std::array<std::uint8_t, io::kFileHeaderSize> raw{};
  if (auto r = fs.read_exact_at(fd->get(), 0, raw); !r) return in_database(StorageError::io(r.error()));
  auto header = io::FileHeader::decode(raw);
  if (!header) return in_database(header.error());
  // Under the lock no key-file writer runs, so a temporary beside the key
  // file is what a killed one left: a wrapped copy of the master key.
  remove_key_file_temporaries(fs, key_path);

  auto key_bytes = read_exact_size_file(fs, key_path, crypto::kKeyFileSize, kKeyFileRole);
  if (!key_bytes) return fail(key_bytes.error());
  const std::span<const std::uint8_t, crypto::kKeyFileSize> key_record(key_bytes->data(), crypto::kKeyFileSize);
  auto opened = crypto::KeyFile::open_with_passphrase(key_record, b.passphrase_bytes(), header->file_id);
  if (!opened && opened.error().is<StorageError::KeyFileMismatch>()) {
    return fail(mismatched_key_file(*header, key_record, b, key_path));
  }
  if (!opened) return fail(std::move(opened.error()).in_file(kKeyFileRole, key_path));
  platform::SecretKey mac_key = keyfile_mac_key(opened->keys);
  const auto kcv = check_value(opened->keys);
  if (auto whole = refuse_truncated(*header, *length, opened->keys.mac_key.bytes(), opened->record.authenticated());
      !whole) {
    return in_database(whole.error());
  }

  auto io = io::MmapIo::open(std::move(*fd), kDatabaseFileRole, b.path);
  if (!io) return in_database(io.error());
  auto manager =
      txn::TxnManager::open(std::move(*io), opened->keys.data_key.bytes(), opened->keys.mac_key.bytes(),
                            opened->record.page_tag_domain, b.cache_size, b.sync_mode, opened->record.authenticated());
  if (!manager) return in_database(manager.error());
  if (!crypto::ct_eq32((*manager)->commit_slot().key_check_value, kcv)) {
    return fail(StorageError(StorageError::BadPassphrase{}).in_file(kKeyFileRole, key_path));
  }

  std::optional<crypto::RegionStoreKeys> region;
  if (b.region_keys) region = std::move(opened->region_keys);
  return Database::finish_open(
      b, Database::Parts{&fs, b.path, key_path, std::move(*manager), opened->record, std::move(mac_key),
                         header->file_id, opened->keys.audit_key.clone(), std::move(region), AuditOpening::Opened,
                         static_cast<std::uint8_t>(b.kdf)});
}

// A database is never created under an empty passphrase; databases created
// before this rule still open with one.
std::expected<void, StorageError> check_new_passphrase(const DatabaseBuilder& b) {
  if (b.passphrase_bytes().empty()) return std::unexpected(StorageError::PassphraseRequired{});
  return {};
}

// The database file is looked at before its side files, so that creating over
// an existing database says so instead of calling its key file a stray.
std::expected<void, StorageError> refuse_existing_database(FileSystem& fs, const std::string& path) {
  auto st = fs.status(path);
  if (!st) return std::unexpected(StorageError::io(st.error()).in_file(kDatabaseFileRole, path));
  if (st->type == EntryType::Missing) return {};
  return std::unexpected(StorageError::io(IoErrorKind::AlreadyExists, "database already exists at " + path));
}

// A file that create found missing but another process or thread made
// before create could: said as such, by name. Any other failure as it is.
StorageError created_meanwhile_or(IoError error, std::string_view what, const std::string& path) {
  if (error.kind() != IoErrorKind::AlreadyExists) return StorageError::io(std::move(error));
  return StorageError::io(IoErrorKind::AlreadyExists,
                          std::string(what) + " already exists at " + path + ": it was created meanwhile, by another "
                                                                              "process or thread");
}

DbResult create_database(DatabaseBuilder& b) {
  if (auto ok = check_file_options(b); !ok) return fail(ok.error());
  if (auto ok = check_new_passphrase(b); !ok) return fail(ok.error());
  FileSystem& fs = fs_of(b);
  const std::string key_path = key_file_path_of(b);
  if (auto ok = refuse_existing_database(fs, b.path); !ok) return fail(ok.error());
  if (auto ok = refuse_stray_side_files(fs, b.path, key_path, kDatabaseFileRole); !ok) return fail(ok.error());

  const std::uint64_t file_id = random_file_id();
  auto material = new_key_material(b, b.passphrase_bytes(), file_id);
  if (!material) return fail(material.error());
  platform::SecretKey mac_key = keyfile_mac_key(material->keys);

  CreatedFiles created(fs);
  auto fd = fs.create_new(b.path, 0666);
  if (!fd) return fail(created_meanwhile_or(fd.error(), "database", b.path));
  created.add(b.path);
  if (auto locked = io::fs::lock_exclusive(fd->get()); !locked) return fail(locked.error());
  if (auto r = fs.sync_parent_dir(b.path); !r) return fail(StorageError::io(r.error()));
  const crypto::KeyFileBytes key_bytes = material->record.encode();
  if (auto r = fs.create_new_durable(key_path, key_bytes, io::FileMode::KeyMaterial); !r) {
    return fail(created_meanwhile_or(r.error(), "key file", key_path));
  }
  created.add(key_path);

  auto io = io::MmapIo::open(std::move(*fd), kDatabaseFileRole, b.path);
  if (!io) return fail(io.error());
  auto manager = txn::TxnManager::create(std::move(*io), material->keys.data_key.bytes(),
                                         material->keys.mac_key.bytes(), material->record.page_tag_domain, file_id,
                                         check_value(material->keys), b.cache_size, b.sync_mode);
  if (!manager) return fail(manager.error());
  auto db = Database::finish_open(
      b, Database::Parts{&fs, b.path, key_path, std::move(*manager), material->record, std::move(mac_key), file_id,
                         material->keys.audit_key.clone(), std::move(material->region_keys), AuditOpening::Created,
                         static_cast<std::uint8_t>(b.kdf)});
  if (db) created.disarm();
  return db;
}

DbResult create_in_memory_database(DatabaseBuilder& b) {
  if (auto ok = check_memory_options(b); !ok) return fail(ok.error());
  if (auto ok = check_new_passphrase(b); !ok) return fail(ok.error());
  FileSystem& fs = fs_of(b);
  const std::uint64_t file_id = random_file_id();
  auto material = new_key_material(b, b.passphrase_bytes(), file_id);
  if (!material) return fail(material.error());
  platform::SecretKey mac_key = keyfile_mac_key(material->keys);
  auto manager = txn::TxnManager::create(std::make_unique<io::MemoryIo>(), material->keys.data_key.bytes(),
                                         material->keys.mac_key.bytes(), material->record.page_tag_domain, file_id,
                                         check_value(material->keys), b.cache_size, b.sync_mode);
  if (!manager) return fail(manager.error());
  return Database::finish_open(b, Database::Parts{&fs, "", "", std::move(*manager), material->record,
                                                  std::move(mac_key), file_id, material->keys.audit_key.clone(),
                                                  std::nullopt, AuditOpening::None, static_cast<std::uint8_t>(b.kdf)});
}

}  // namespace

DbResult DatabaseBuilder::open() && {
  DatabaseBuilder consumed = std::move(*this);
  return open_database(consumed);
}

DbResult DatabaseBuilder::create() && {
  DatabaseBuilder consumed = std::move(*this);
  return create_database(consumed);
}

DbResult DatabaseBuilder::create_in_memory() && {
  DatabaseBuilder consumed = std::move(*this);
  return create_in_memory_database(consumed);
}

}  // namespace roz::core
