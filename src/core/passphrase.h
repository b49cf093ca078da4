// The operations on a database's key file that never touch a page:
// changing the passphrase (the master key is re-wrapped; no page is
// re-encrypted), checking a passphrase, exporting a key backup (the same
// master key wrapped under a separate backup passphrase), and restoring a
// key file from a backup when the database passphrase is lost.
//
// Every operation on an open database starts from the checked re-read of
// the key file, so a key file swapped or edited behind the handle is
// refused before anything is written. A passphrase that is to protect the
// master key from now on (the new one of a change, a backup's, a
// restore's) may not be empty: PassphraseRequired, before anything is
// read. A change holds the key-file lock from the re-read until the new
// record is in place; verification and export hold it only for the
// re-read, so their key derivations run unlocked. Operations that have
// taken effect record their audit event afterwards; a late directory-flush
// or audit failure is reported as one of the "completed, but ..." errors
// and the effect stays.
//
// Key-encryption keys and master-key copies are wiped on every path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/audit_log.h"
#include "core/file_system.h"
#include "core/key_file_state.h"
#include "crypto/subkeys.h"
#include "io/file_header.h"
#include "io/storage_error.h"

namespace roz::core {

using Bytes = std::span<const std::uint8_t>;

// The outcome of an operation that has taken effect.
std::expected<void, io::StorageError> post_operation_result(std::string_view operation,
                                                            std::optional<io::IoError> durability,
                                                            std::expected<void, io::StorageError> audit);

// Appends `kind` with the path as its detail (u16 length, UTF-8 text with
// invalid bytes replaced); nothing is written without a log.
std::expected<void, io::StorageError> audit_path_event(AuditLog* log, AuditEvent kind, const std::string& path);

std::expected<void, io::StorageError> change_passphrase(KeyFileState& key_file, AuditLog* log, Bytes old_passphrase,
                                                        Bytes new_passphrase);
std::expected<bool, io::StorageError> verify_passphrase(const KeyFileState& key_file, Bytes passphrase);
std::expected<void, io::StorageError> export_key_backup(const KeyFileState& key_file, AuditLog* log,
                                                        Bytes db_passphrase, Bytes backup_passphrase,
                                                        const std::string& destination);

// Whether a commit slot confirms `keys`: it is sound and carries their key
// check value and, in the V1 format, their tag; a legacy slot only where
// authenticated slots are not required.
bool slot_confirms(const io::CommitSlot& slot, const crypto::DerivedKeys& keys, bool authenticated);

// Needs no open handle; takes the database file's exclusive lock, so it
// fails with DatabaseLocked while any process has the database open.
std::expected<void, io::StorageError> restore_key_from_backup(FileSystem& fs, const std::string& backup_path,
                                                              Bytes backup_passphrase, Bytes new_db_passphrase,
                                                              const std::string& db_path);

}  // namespace roz::core
