#include "core/database.h"

#include "core/audit_rotation.h"
#include "core/close_hooks.h"
#include "core/file_roles.h"
#include "core/passphrase.h"
#include "core/side_files.h"
#include "core/statement_cancel.h"
#include "platform/bytes.h"
#include "platform/fatal.h"
#include "platform/random.h"

namespace roz::core {

using io::StorageError;
using Result = Database::Result;

namespace {

std::unexpected<StorageError> fail(StorageError e) { return std::unexpected(std::move(e)); }

Bytes text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

Database::Database(FileSystem& fs, std::string path, std::shared_ptr<txn::TxnManager> manager,
                   std::unique_ptr<KeyFileState> key_file, std::uint64_t file_id, std::unique_ptr<AuditLog> audit,
                   std::unique_ptr<KeyStores> key_stores)
    : fs_(fs),
      path_(std::move(path)),
      manager_(std::move(manager)),
      shared_state_(std::make_shared<SharedStateRegistry>()),
      file_id_(file_id),
      key_file_(std::move(key_file)),
      audit_(std::move(audit)),
      key_stores_(std::move(key_stores)),
      open_files_(path_, key_file_->path()) {
  prepare_database_close(*shared_state_);
}

// Nothing here may throw: the drop of the last reference reports nothing,
// so what can fail is either made beforehand or ignored.
Database::~Database() {
  // Background work reading the database ends before anything it reads.
  run_database_close(*shared_state_);
  if (audit_ && opener_.current()) {
    // The closing event is kept when it can be; memory that runs out
    // while it is written leaves the log as a failed append would.
    try {
      (void)audit_->append(AuditEvent::DatabaseClosed, {});
    } catch (const std::bad_alloc&) {
    }
  }
  // The manager goes first: it holds the file's descriptor and lock.
  manager_.reset();
  key_file_.reset();
  if (audit_) audit_->close();
  audit_.reset();
  shared_state_.reset();
  key_stores_.reset();
  {
    std::lock_guard lock(cancel_mu_);
    cancel_.reset();
  }
  note_cancel_install();
}

buffer::SharedCancelToken Database::cancel_token() const {
  bool scoped = false;
  buffer::SharedCancelToken token = CancelScope::innermost(this, scoped);
  if (scoped) return token;
  std::lock_guard lock(cancel_mu_);
  return cancel_;
}

void Database::set_cancel(buffer::SharedCancelToken token) {
  {
    std::lock_guard lock(cancel_mu_);
    cancel_ = std::move(token);
  }
  note_cancel_install();
}

txn::ReadTxn Database::begin_read() {
  txn::ReadTxn txn = manager_->begin_read();
  // Read through the thread's memo: the locked read costs a mutex pair and
  // a shared copy on every autocommit statement.
  txn.set_cancel_token(statement_cancel_token(*this));
  return txn;
}

Result Database::in_opener() const {
  if (opener_.current()) return {};
  return fail(StorageError::io(IoErrorKind::Other, opener_.refusal()));
}

std::expected<txn::WriteTxn, StorageError> Database::begin_write() {
  if (auto here = in_opener(); !here) return fail(here.error());
  auto txn = manager_->begin_write();
  if (!txn) return fail(txn.error());
  platform::check(txn->has_value(), "Database::begin_write: an unconditional writer has no generation mismatch");
  txn::WriteTxn writer = std::move(**txn);
  writer.set_cancel_token(statement_cancel_token(*this));
  return writer;
}

std::expected<std::vector<std::vector<std::uint8_t>>, StorageError> Database::table_names() {
  auto catalog = manager_->read_catalog();
  if (!catalog) return fail(catalog.error());
  std::vector<std::vector<std::uint8_t>> names;
  for (auto& entry : *catalog) names.push_back(std::move(entry.first));
  return names;
}

std::expected<std::uint64_t, StorageError> Database::node_id() {
  const Bytes key = text_bytes(txn::kNodeIdKey);
  auto decode = [](const std::vector<std::uint8_t>& value) -> std::expected<std::uint64_t, StorageError> {
    if (value.size() != 8) return fail(StorageError::DatabaseCorrupted{});
    return platform::load_be<std::uint64_t>(value, 0);
  };
  {
    txn::ReadTxn reader = begin_read();
    auto found = reader.get_default(key);
    if (!found) return fail(found.error());
    if (*found) return decode(**found);
  }
  auto writer = begin_write();
  if (!writer) return fail(writer.error());
  {
    // Another writer may have created it since the read.
    txn::ReadTxn view = writer->read_view();
    auto found = view.get_default(key);
    if (!found) return fail(found.error());
    if (*found) return decode(**found);
  }
  std::array<std::uint8_t, 8> id_bytes = platform::random_array<8>();
  const std::uint64_t id = platform::load_be<std::uint64_t>(id_bytes, 0);
  if (auto r = writer->set_node_id(id_bytes); !r) return fail(r.error());
  if (auto c = std::move(*writer).commit(); !c) return fail(c.error());
  return id;
}

Result Database::change_passphrase(Bytes old_passphrase, Bytes new_passphrase) {
  if (auto here = in_opener(); !here) return here;
  return core::change_passphrase(*key_file_, audit_.get(), old_passphrase, new_passphrase);
}

std::expected<bool, StorageError> Database::verify_passphrase(Bytes passphrase) {
  return core::verify_passphrase(*key_file_, passphrase);
}

Result Database::export_key_backup(Bytes db_passphrase, Bytes backup_passphrase, const std::string& destination) {
  if (auto here = in_opener(); !here) return here;
  if (auto clean = refuse_nul_in_path(destination); !clean) return clean;
  if (!path_.empty()) {
    if (auto own = refuse_database_files(path_, key_file_->path(), destination, "a key backup"); !own) return own;
  }
  return core::export_key_backup(*key_file_, audit_.get(), db_passphrase, backup_passphrase, destination);
}

Result Database::restore_key_from_backup(const std::string& backup_path, Bytes backup_passphrase,
                                         Bytes new_db_passphrase, const std::string& db_path, FileSystem* file_system) {
  for (const std::string* path : {&backup_path, &db_path}) {
    if (auto clean = refuse_nul_in_path(*path); !clean) return clean;
  }
  FileSystem& fs = file_system != nullptr ? *file_system : FileSystem::posix();
  return core::restore_key_from_backup(fs, backup_path, backup_passphrase, new_db_passphrase, db_path);
}

Result Database::audit_event(AuditEvent kind, Bytes detail) {
  if (!audit_) return {};
  return audit_->append(kind, detail);
}

Result Database::audit_path_event(AuditEvent kind, const std::string& path) {
  return core::audit_path_event(audit_.get(), kind, path);
}

std::optional<std::string> Database::audit_log_path() const {
  if (!audit_) return std::nullopt;
  return audit_->path();
}

std::expected<AuditSegmentReport, StorageError> Database::verify_audit_log() {
  if (!audit_) return fail(StorageError::io(IoErrorKind::Other, "audit logging is not enabled"));
  return audit_->verify_live();
}

std::expected<std::shared_ptr<Database>, StorageError> Database::finish_open(const DatabaseBuilder& builder,
                                                                             Parts parts) {
  FileSystem& fs = *parts.fs;
  crypto::KeyFile record = parts.key_file;
  const crypto::KeyView audit_key = parts.audit_key.bytes();

  // 1. The audit log, for a file database that keeps one.
  std::unique_ptr<AuditLog> audit;
  if (builder.audit.enabled && !parts.path.empty()) {
    const std::string live = audit::log_path(parts.path);
    const auto in_log = [&](StorageError e) { return fail(std::move(e).in_file(kAuditLogRole, live)); };
    if (auto r = audit::recover_rotation(fs, live, audit_key); !r) return in_log(r.error());
    auto st = fs.status(live);
    if (!st) return in_log(StorageError::io(st.error()));
    // An existing database whose live segment is gone starts its log anew,
    // beside what it kept.
    const std::uint32_t version =
        ((record.flags & crypto::kFlagAuditV2) != 0 || parts.manager->v1_required()) ? 2 : 1;
    auto log = st->type != EntryType::Missing
                   ? AuditLog::open(fs, live, parts.file_id, audit_key, builder.audit,
                                    (record.flags & crypto::kFlagAuditV2) != 0)
               : AuditLog::create(fs, live, parts.file_id, audit_key, builder.audit, version,
                                  parts.opening == AuditOpening::Opened);
    if (!log) return in_log(log.error());
    audit = std::move(*log);
  }

  // 2. Bring the key file's policy up to the authenticated format.
  auto key_file = std::make_unique<KeyFileState>(fs, parts.key_file_path, record, std::move(parts.key_file_mac_key));
  if (!parts.key_file_path.empty() && parts.manager->v1_required()) {
    std::uint16_t flags = record.flags;
    if (audit && (flags & crypto::kFlagAuditV2) == 0) {
      if (auto up = audit->upgrade_to_v2(); !up) return fail(up.error());
      flags |= crypto::kFlagAuthenticated | crypto::kFlagAuditV2;
    } else {
      flags |= crypto::kFlagAuthenticated;
    }
    if (flags != record.flags) {
      record.flags = flags;
      const crypto::KeyFileBytes untagged = record.encode();
      record.tag =
          crypto::KeyFile::compute_tag(key_file->mac_key(), std::span(untagged).first<crypto::kKeyFileTagged>());
      std::lock_guard lock(key_file->lock());
      auto written = key_file->write(record);
      if (!written) return fail(written.error());
      if (*written) {
        return fail(StorageError::DurabilityFailureAfterOperation{"authenticated format policy repair", **written});
      }
    }
  }

  // 3, 4. Assemble the handle.
  parts.manager->set_secure_delete(builder.secure_delete);
  auto stores = std::make_unique<KeyStores>(fs, parts.key_file_path, parts.file_id, std::move(parts.region_keys));
  std::shared_ptr<Database> db(new Database(fs, std::move(parts.path), std::move(parts.manager), std::move(key_file),
                                            parts.file_id, std::move(audit), std::move(stores)));

  // 5. Record the opening; only then is a log this opening created kept.
  Result recorded;
  if (parts.opening == AuditOpening::Opened) {
    recorded = db->audit_event(AuditEvent::DatabaseOpened, {});
  } else if (parts.opening == AuditOpening::Created) {
    const std::uint8_t detail[] = {0, parts.kdf};
    recorded = db->audit_event(AuditEvent::DatabaseCreated, detail);
  }
  if (!recorded) return fail(recorded.error());
  if (db->audit_) db->audit_->clear_provisional();
  return db;
}

}  // namespace roz::core
