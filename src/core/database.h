// Database: the handle of one open database, shared by reference count by
// every connection, engine and host object that uses it, and alive until
// the last of them lets go.
//
// It owns the transaction manager (and through it the storage backend and
// the exclusive lock on the file), the key-file state, the audit writer,
// the key stores with their pins and listeners, the registry of shared
// objects, the installed cancellation token and the maintenance lock. Each
// mutable part sits behind its own mutex; where two are held, the
// maintenance lock comes before the key-file lock and the region store
// before the atom store.
//
// Transactions begun through the handle carry the calling thread's
// innermost scoped token for this database, else the installed one.
// Releasing the handle records "Database closed", drops the manager (which
// releases the file lock), wipes every key and deletes an audit log that
// this opening created but never wrote to.
//
// A handle comes from `DatabaseBuilder::open`, `create` or
// `create_in_memory` (builder.h); all three end in `finish_open`.
//
// A process forked from the opener holds a copy of the handle, not its
// lock: there every write, file operation and audit event is refused
// (platform/opener_process.h), and releasing the copy records nothing and
// leaves the files, the lock and a provisional log as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "buffer/cancel_token.h"
#include "core/audit_display.h"
#include "core/audit_log.h"
#include "core/builder.h"
#include "core/cancel_scope.h"
#include "core/key_file_state.h"
#include "core/key_stores.h"
#include "core/open_database_files.h"
#include "core/shared_state.h"
#include "platform/opener_process.h"
#include "txn/integrity/check.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"
#include "txn/writer_turn.h"

namespace roz::core {

using Bytes = std::span<const std::uint8_t>;

// What `finish_open` records once the handle exists.
enum class AuditOpening : std::uint8_t { None, Opened, Created };

class Database {
 public:
  using Result = std::expected<void, io::StorageError>;

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Transactions.
  txn::ReadTxn begin_read();
  std::expected<txn::WriteTxn, io::StorageError> begin_write();
  buffer::SharedCancelToken cancel_token() const;
  CancelScope scoped_cancel(buffer::SharedCancelToken token) const { return CancelScope(this, std::move(token)); }
  // Installs (or, with null, clears) the database-wide token.
  void set_cancel(buffer::SharedCancelToken token);
  std::expected<std::vector<std::vector<std::uint8_t>>, io::StorageError> table_names();

  // The random identity under "__kestrix_node_id" in the main tree,
  // created on first use.
  std::expected<std::uint64_t, io::StorageError> node_id();

  // Key file.
  Result change_passphrase(Bytes old_passphrase, Bytes new_passphrase);
  std::expected<bool, io::StorageError> verify_passphrase(Bytes passphrase);
  Result export_key_backup(Bytes db_passphrase, Bytes backup_passphrase, const std::string& destination);
  // Needs no handle; fails with DatabaseLocked while the database is open.
  static Result restore_key_from_backup(const std::string& backup_path, Bytes backup_passphrase,
                                        Bytes new_db_passphrase, const std::string& db_path,
                                        FileSystem* file_system = nullptr);
  KeyFileState& key_file() { return *key_file_; }

  // Audit log.
  Result audit_event(AuditEvent kind, Bytes detail);
  Result audit_path_event(AuditEvent kind, const std::string& path);
  // The live segment's path when this database keeps an audit log.
  std::optional<std::string> audit_log_path() const;
  std::expected<AuditSegmentReport, io::StorageError> verify_audit_log();
  AuditLog* audit_log() { return audit_.get(); }

  // Copies written while the database stays open: a complete database at
  // `dest` (database file, key file, the key stores the source has) that
  // opens with this database's passphrase. A destination with any side
  // file already present is refused. On failure nothing is left at the
  // destination; a failure to record the audit event afterwards is
  // AuditFailureAfterOperation and the copy stays.
  //
  // These and the integrity check wait their turn for the writer while
  // another thread holds it, as a writer does (txn/writer_claim.h), for up
  // to `patience`, under the cancel token of begin_write; the thread that
  // holds the writer itself is refused at once (WriteTransactionActive).
  Result backup(const std::string& dest, txn::WriterPatience patience);
  Result compact(const std::string& dest, txn::WriterPatience patience);
  // A pass over the stored rows, supplied by the layer that can decode
  // them: it appends its findings to the report.
  using RowPass = std::function<std::expected<void, io::StorageError>(txn::integrity::IntegrityReport&)>;
  // The page walk, in the writer's turn, then `rows` when given and the
  // pages held no finding (rows are read through those pages); unless
  // `quiet`, records "Integrity check performed" with the number of
  // findings.
  std::expected<txn::integrity::IntegrityReport, io::StorageError> integrity_check(bool quiet,
                                                                                   txn::WriterPatience patience,
                                                                                   const RowPass& rows = {});

  // The format-policy upgrade: the checked key-file record, and its
  // replacement by `record`, which the handle adopts once it is in place
  // (also when only its directory entry could not be confirmed durable:
  // the status is then DurabilityFailureAfterOperation).
  std::expected<crypto::KeyFile, io::StorageError> read_key_file_for_upgrade();
  std::pair<Result, std::optional<crypto::KeyFile>> write_key_file_for_upgrade(const crypto::KeyFile& record);
  // Every audit generation verified, in generation order.
  std::expected<std::vector<AuditVerificationRecord>, io::StorageError> verify_audit_history();
  // Entries the live segment's header declared beyond those found at open;
  // none without an audit log.
  std::optional<std::uint64_t> audit_missing_at_open() const;

  // Per-atom and per-region erasure: stores, pins and listeners.
  KeyStores& key_stores() { return *key_stores_; }

  // Whether this process opened the database, and what a copy inherited
  // through a fork tells whoever uses it.
  bool opened_in_this_process() const { return opener_.current(); }
  std::string opener_refusal() const { return opener_.refusal(); }

  const std::string& path() const { return path_; }
  const std::string& key_file_path() const { return key_file_->path(); }
  std::uint64_t file_id() const { return file_id_; }
  txn::TxnManager& manager() { return *manager_; }
  SharedStateRegistry& shared_state() { return *shared_state_; }
  // A reference of its own to the registry, for holders that outlive a call.
  std::shared_ptr<SharedStateRegistry> shared_state_handle() const { return shared_state_; }
  std::mutex& maintenance_lock() { return maintenance_lock_; }
  // The memory engine's two locks, always taken in this order: the first
  // keeps key allocation and erasure from interleaving with an operation
  // that reads sealed content, the second serialises its graph-changing
  // writes.
  std::mutex& key_lifecycle_lock() { return key_lifecycle_lock_; }
  std::mutex& memory_write_lock() { return memory_write_lock_; }
  FileSystem& file_system() { return fs_; }

  // The common tail of open, create and create_in_memory.
  struct Parts {
    FileSystem* fs;
    std::string path;
    std::string key_file_path;
    std::shared_ptr<txn::TxnManager> manager;
    crypto::KeyFile key_file;
    platform::SecretKey key_file_mac_key;
    std::uint64_t file_id;
    platform::SecretKey audit_key;
    std::optional<crypto::RegionStoreKeys> region_keys;
    AuditOpening opening;
    std::uint8_t kdf;
  };
  static std::expected<std::shared_ptr<Database>, io::StorageError> finish_open(const DatabaseBuilder& builder,
                                                                                Parts parts);

 private:
  enum class CopyKind : std::uint8_t { Backup, Compaction };
  // Refuses, in a process forked from the opener, what would change a file.
  Result in_opener() const;
  Result copy_to(const std::string& dest, CopyKind kind, txn::WriterPatience patience);

  Database(FileSystem& fs, std::string path, std::shared_ptr<txn::TxnManager> manager,
           std::unique_ptr<KeyFileState> key_file, std::uint64_t file_id, std::unique_ptr<AuditLog> audit,
           std::unique_ptr<KeyStores> key_stores);

  FileSystem& fs_;
  std::string path_;
  std::shared_ptr<txn::TxnManager> manager_;
  std::shared_ptr<SharedStateRegistry> shared_state_;
  std::uint64_t file_id_;
  std::unique_ptr<KeyFileState> key_file_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<KeyStores> key_stores_;
  mutable std::mutex cancel_mu_;
  buffer::SharedCancelToken cancel_;
  std::mutex maintenance_lock_;
  std::mutex key_lifecycle_lock_;
  std::mutex memory_write_lock_;
  const platform::OpenerProcess opener_;
  // Last, so that the files are known while anything above may use them.
  const OpenDatabaseFiles open_files_;
};

}  // namespace roz::core
