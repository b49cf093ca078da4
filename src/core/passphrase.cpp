#include "core/passphrase.h"

#include "core/audit_rotation.h"
#include "core/builder.h"
#include "core/file_roles.h"
#include "core/side_files.h"
#include "core/utf8_text.h"
#include "crypto/page_cipher.h"
#include "io/file_header.h"
#include "platform/bytes.h"

namespace roz::core {

using io::StorageError;
using Result = std::expected<void, StorageError>;

namespace {

std::unexpected<StorageError> fail(StorageError e) { return std::unexpected(std::move(e)); }

// A passphrase about to protect the master key (the key file's, a key
// backup's) is never empty, as no database is created under an empty one:
// refused before anything is read or written.
Result require_new_passphrase(Bytes passphrase) {
  if (passphrase.empty()) return fail(StorageError::PassphraseRequired{});
  return {};
}

// The key-encryption key for `passphrase` under the record's KDF, and the
// record's tag verified with it (BadPassphrase, KeyFileIntegrity).
std::expected<crypto::SecretKey, StorageError> verified_kek(const crypto::KeyFile& record, Bytes passphrase) {
  auto kek = crypto::kdf::derive_kek(record.kdf_id, passphrase, record.salt, record.params);
  if (!kek) return fail(kek.error());
  if (auto ok = record.unwrap_master_key(kek->bytes()); !ok) return fail(ok.error());
  return std::move(*kek);
}

std::expected<crypto::SecretKey, StorageError> unwrap_master(const crypto::KeyFile& record, crypto::KeyView kek) {
  auto master = crypto::aes_kw_unwrap(kek, record.wrapped_master_key);
  if (!master) return fail(StorageError::BadPassphrase{});
  return std::move(*master);
}

std::expected<crypto::KeyFile, StorageError> reread_locked(const KeyFileState& key_file) {
  std::lock_guard lock(key_file.lock());
  return key_file.reread();
}

Result append_event(AuditLog* log, AuditEvent kind, Bytes detail) {
  if (log == nullptr) return {};
  return log->append(kind, detail);
}

bool authenticated_slot(const io::CommitSlot& slot, const crypto::DerivedKeys& keys) {
  return slot.format == io::SlotFormat::V1 && slot.merkle_scheme != io::MerkleScheme::Unrecognized &&
         slot.verify_checksum() && slot.verify_tag(keys.mac_key.bytes());
}

std::expected<platform::UniqueFd, StorageError> open_locked(FileSystem& fs, const std::string& db_path) {
  auto fd = fs.open_regular(db_path, true);
  if (!fd) return fail(StorageError::io(fd.error()).in_file(kDatabaseFileRole, db_path));
  if (auto locked = io::fs::lock_exclusive(fd->get()); !locked) {
    return fail(std::move(locked.error()).in_file(kDatabaseFileRole, db_path));
  }
  return std::move(*fd);
}

// Brings the audit log beside a restored database to a version-2 header,
// starting it anew when it is missing (past what retained generations
// hold, as an open does).
Result restore_audit_v2_unnamed(FileSystem& fs, const std::string& live, crypto::KeyView audit_key,
                                std::uint64_t file_id, bool require_v2) {
  if (auto r = audit::recover_rotation(fs, live, audit_key); !r) return r;
  if (auto r = audit::recover_upgrade(fs, live); !r) return r;
  auto st = fs.status(live);
  if (!st) return fail(StorageError::io(st.error()));
  if (st->type != EntryType::Missing) {
    auto log = AuditLog::open(fs, live, file_id, audit_key, AuditConfig{}, require_v2);
    if (!log) return fail(log.error());
    if (auto up = (*log)->upgrade_to_v2(); !up) return fail(up.error());
    return {};
  }
  auto log = AuditLog::create(fs, live, file_id, audit_key, AuditConfig{}, 2, true);
  if (!log) return fail(log.error());
  // No event is recorded here; the log must stay.
  (*log)->clear_provisional();
  return {};
}

Result restore_audit_v2(FileSystem& fs, const std::string& db_path, crypto::KeyView audit_key, std::uint64_t file_id,
                        bool require_v2) {
  const std::string live = audit::log_path(db_path);
  if (auto r = restore_audit_v2_unnamed(fs, live, audit_key, file_id, require_v2); !r) {
    return fail(std::move(r.error()).in_file(kAuditLogRole, live));
  }
  return {};
}

}  // namespace

bool slot_confirms(const io::CommitSlot& slot, const crypto::DerivedKeys& keys, bool authenticated) {
  if (slot.format == io::SlotFormat::Unrecognized || slot.merkle_scheme == io::MerkleScheme::Unrecognized) return false;
  if (!slot.verify_checksum()) return false;
  const auto kcv = crypto::keys::key_check_value(keys.mac_key.bytes(), keys.data_key.bytes());
  if (!crypto::ct_eq32(slot.key_check_value, kcv)) return false;
  if (slot.format == io::SlotFormat::Legacy) return !authenticated;
  return slot.verify_tag(keys.mac_key.bytes());
}

Result post_operation_result(std::string_view operation, std::optional<io::IoError> durability, Result audit) {
  const std::string op(operation);
  if (durability && !audit) {
    return fail(StorageError::DurabilityAndAuditFailureAfterOperation{op, std::move(*durability),
                                                                      StorageError::nest(audit.error())});
  }
  if (durability) return fail(StorageError::DurabilityFailureAfterOperation{op, std::move(*durability)});
  if (!audit) return fail(StorageError::AuditFailureAfterOperation{op, StorageError::nest(audit.error())});
  return {};
}

Result audit_path_event(AuditLog* log, AuditEvent kind, const std::string& path) {
  const std::string text = utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
  if (text.size() > audit::kMaxDetail) {
    return fail(StorageError::io(IoErrorKind::InvalidInput, "audit path detail exceeds 65535 bytes"));
  }
  std::vector<std::uint8_t> detail(2);
  platform::store_le<std::uint16_t>(detail, 0, static_cast<std::uint16_t>(text.size()));
  detail.insert(detail.end(), text.begin(), text.end());
  return append_event(log, kind, detail);
}

Result change_passphrase(KeyFileState& key_file, AuditLog* log, Bytes old_passphrase, Bytes new_passphrase) {
  if (auto ok = require_new_passphrase(new_passphrase); !ok) return ok;
  std::optional<io::IoError> durability;
  {
    std::lock_guard lock(key_file.lock());
    auto record = key_file.reread();
    if (!record) return fail(record.error());
    auto old_kek = verified_kek(*record, old_passphrase);
    if (!old_kek) return fail(old_kek.error());
    auto master = unwrap_master(*record, old_kek->bytes());
    if (!master) return fail(master.error());

    crypto::KeyFile next = *record;
    next.salt = crypto::random16();
    auto new_kek = crypto::kdf::derive_kek(next.kdf_id, new_passphrase, next.salt, next.params);
    if (!new_kek) return fail(new_kek.error());
    next.wrapped_master_key = crypto::aes_kw_wrap(new_kek->bytes(), master->bytes());
    if (next.authenticated()) {
      next.reseal(key_file.mac_key());
    } else {
      next.reseal_legacy(new_kek->bytes());
    }
    auto written = key_file.write(next);
    if (!written) return fail(written.error());
    durability = std::move(*written);
  }
  return post_operation_result("passphrase change", std::move(durability),
                               append_event(log, AuditEvent::PassphraseChanged, {}));
}

std::expected<bool, StorageError> verify_passphrase(const KeyFileState& key_file, Bytes passphrase) {
  if (key_file.path().empty()) {
    return fail(StorageError::io(kUnsupported, "an in-memory database has no key file to verify against"));
  }
  auto record = reread_locked(key_file);
  if (!record) return fail(record.error());
  auto kek = crypto::kdf::derive_kek(record->kdf_id, passphrase, record->salt, record->params);
  if (!kek) return fail(kek.error());
  return record->unwrap_master_key(kek->bytes()).has_value();
}

Result export_key_backup(const KeyFileState& key_file, AuditLog* log, Bytes db_passphrase, Bytes backup_passphrase,
                         const std::string& destination) {
  if (auto ok = require_new_passphrase(backup_passphrase); !ok) return ok;
  auto record = reread_locked(key_file);
  if (!record) return fail(record.error());
  auto kek = verified_kek(*record, db_passphrase);
  if (!kek) return fail(kek.error());
  auto master = unwrap_master(*record, kek->bytes());
  if (!master) return fail(master.error());
  auto backup = crypto::KeyBackup::create(master->bytes(), backup_passphrase, *record);
  if (!backup) return fail(backup.error());
  const crypto::KeyBackupBytes bytes = backup->encode();
  io::AtomicReplaceOutcome outcome =
      key_file.file_system().atomic_replace(destination, bytes, io::FileMode::KeyMaterial);
  if (outcome.kind == io::AtomicReplaceOutcome::Kind::NotReplaced) {
    return fail(StorageError::io(std::move(*outcome.error)).in_file(kKeyBackupRole, destination));
  }
  return post_operation_result("key backup export", std::move(outcome.error),
                               audit_path_event(log, AuditEvent::KeyBackupExported, destination));
}

Result restore_key_from_backup(FileSystem& fs, const std::string& backup_path, Bytes backup_passphrase,
                               Bytes new_db_passphrase, const std::string& db_path) {
  if (auto ok = require_new_passphrase(new_db_passphrase); !ok) return ok;
  auto blob = read_exact_size_file(fs, backup_path, crypto::kKeyBackupSize, kKeyBackupRole);
  if (!blob) return fail(blob.error());
  const auto in_backup = [&](StorageError e) { return fail(std::move(e).in_file(kKeyBackupRole, backup_path)); };
  auto opened = crypto::KeyBackup::open(
      std::span<const std::uint8_t, crypto::kKeyBackupSize>(blob->data(), crypto::kKeyBackupSize), backup_passphrase);
  if (!opened && opened.error().is<StorageError::BadPassphrase>()) return fail(opened.error());
  if (!opened) return in_backup(opened.error());

  // Refuse early, before the key derivation, while the database is open.
  {
    auto probe = open_locked(fs, db_path);
    if (!probe) return fail(probe.error());
  }
  const crypto::Salt salt = crypto::random16();
  auto kek = crypto::kdf::derive_kek(opened->kdf_id, new_db_passphrase, salt, opened->params);
  if (!kek) return fail(kek.error());
  const crypto::WrappedKey wrapped = crypto::aes_kw_wrap(kek->bytes(), opened->master_key.bytes());

  auto db = open_locked(fs, db_path);
  if (!db) return fail(db.error());
  const auto in_database = [&](StorageError e) { return fail(std::move(e).in_file(kDatabaseFileRole, db_path)); };
  std::array<std::uint8_t, io::kFileHeaderSize> raw{};
  if (auto r = fs.read_exact_at(db->get(), 0, raw); !r) return in_database(StorageError::io(r.error()));
  auto header = io::FileHeader::decode(raw);
  if (!header) return in_database(header.error());
  const std::string key_path = db_path + kKeyFileSuffix;
  remove_key_file_temporaries(fs, key_path);
  if (header->file_id != opened->file_id) {
    const bool backup_authenticated = (opened->flags & crypto::kFlagAuthenticated) != 0;
    bool header_damaged = false;
    for (const io::CommitSlot& slot : header->slots) {
      header_damaged = header_damaged || slot_confirms(slot, opened->keys, backup_authenticated);
    }
    return in_backup(StorageError::KeyFileMismatch{db_path, header_damaged});
  }

  std::uint16_t policy = opened->flags;
  if ((header->v1_required & 1) != 0) policy |= crypto::kFlagAuthenticated;
  const bool authenticated = (policy & crypto::kFlagAuthenticated) != 0;
  if (authenticated) {
    for (const io::CommitSlot& slot : header->slots) {
      if (slot.format == io::SlotFormat::Legacy && slot.merkle_scheme != io::MerkleScheme::Unrecognized &&
          slot.verify_checksum()) {
        return fail(StorageError::SlotDowngradeDetected{});
      }
    }
  }
  bool confirmed = false;
  for (const io::CommitSlot& slot : header->slots)
    confirmed = confirmed || slot_confirms(slot, opened->keys, authenticated);
  if (!confirmed) return in_backup(StorageError::KeyFileMismatch{});
  // The authenticated policy is taken on only when every slot is an
  // authentic V1 slot: a legacy slot left behind would make the next open
  // report a downgrade.
  if (authenticated_slot(header->slots[0], opened->keys) && authenticated_slot(header->slots[1], opened->keys)) {
    policy |= crypto::kFlagAuthenticated;
  }
  if ((policy & crypto::kFlagAuthenticated) != 0) {
    if (auto r = restore_audit_v2(fs, db_path, opened->keys.audit_key.bytes(), opened->file_id,
                                  (policy & crypto::kFlagAuditV2) != 0);
        !r) {
      return r;
    }
    policy |= crypto::kFlagAuditV2;
  }

  auto record = crypto::KeyFile::rebuild(opened->file_id, salt, opened->kdf_id, opened->params, policy, wrapped,
                                         opened->page_tag_domain, kek->bytes(), opened->keys.mac_key.bytes());
  if (!record) return fail(record.error());
  const auto in_key_file = [&](StorageError e) { return fail(std::move(e).in_file(kKeyFileRole, key_path)); };
  auto st = fs.status(key_path);
  if (!st) return in_key_file(StorageError::io(st.error()));
  if (st->type != EntryType::Missing) {
    if (auto fd = fs.open_regular(key_path, false); !fd) return in_key_file(StorageError::io(fd.error()));
  }
  const crypto::KeyFileBytes bytes = record->encode();
  io::AtomicReplaceOutcome outcome = fs.atomic_replace(key_path, bytes, io::FileMode::KeyMaterial);
  switch (outcome.kind) {
    case io::AtomicReplaceOutcome::Kind::NotReplaced:
      return in_key_file(StorageError::io(std::move(*outcome.error)));
    case io::AtomicReplaceOutcome::Kind::ReplacedNotDurable:
      return fail(StorageError::DurabilityFailureAfterOperation{"key-file restore", std::move(*outcome.error)});
    case io::AtomicReplaceOutcome::Kind::Replaced:
      break;
  }
  return {};
}

}  // namespace roz::core
