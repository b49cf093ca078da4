// Backup and compaction of an open database into a new database beside it,
// and the integrity check with its audit event.
//
// A copy is a database file, a key file with the source's record (same
// passphrase, file id and master key) and copies of the key stores the
// source has. Every destination file is created new and tracked, so that a
// failure at any step removes what was made (last first) and a refused
// destination changes nothing. The page copy holds the manager's
// single-writer flag, claimed first, before the maintenance lock, as every
// writer takes its turn before its own locks; the key stores are copied
// under both store locks.
// The audit event is recorded once the copy is complete; its failure leaves
// the copy in place.
#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "core/file_roles.h"
#include "core/named_storage_io.h"
#include "core/created_files.h"
#include "core/database.h"
#include "core/passphrase.h"
#include "core/side_files.h"
#include "io/durable_file.h"
#include "io/mmap_io.h"
#include "platform/bytes.h"
#include "platform/once_more.h"
#include "txn/backup.h"
#include "txn/compaction.h"
#include "txn/writer_claim.h"

namespace roz::core {

namespace {

using io::StorageError;
using Result = std::expected<void, StorageError>;

std::unexpected<StorageError> io_failure(IoError e) { return std::unexpected(StorageError::io(std::move(e))); }

// Creates `path` for key material, writes `content`, makes it 0600 whatever
// the umask left, flushes and closes it; a file it made and could not
// finish is removed again.
Result write_key_material(FileSystem& fs, const std::string& path, std::span<const std::uint8_t> content) {
  auto fd = fs.create_new(path, 0600);
  if (!fd) return io_failure(fd.error());
  auto step = [&]() -> FsResult<void> {
    if (auto w = fs.write_at(fd->get(), 0, content); !w) return w;
    if (auto p = fs.set_permissions(fd->get(), 0600); !p) return p;
    if (auto f = fs.flush(fd->get()); !f) return f;
    if (auto c = platform::close_fd(std::move(*fd)); !c) return std::unexpected(IoError::from_platform(c.error()));
    return {};
  }();
  if (!step) {
    fd->reset();
    (void)fs.remove_file(path);
    return io_failure(step.error());
  }
  return {};
}

// A durable copy of a key store into a new file, readable by its owner
// only like every file of key material; false when there is nothing at
// `source`.
std::expected<bool, StorageError> copy_if_present(FileSystem& fs, std::string_view role, const std::string& source,
                                                  const std::string& destination) {
  const auto in_source = [&](IoError e) { return std::unexpected(StorageError::io(std::move(e)).in_file(role, source)); };
  auto st = fs.status(source);
  if (!st) return in_source(st.error());
  if (st->type == EntryType::Missing) return false;
  auto fd = fs.open_regular(source, false);
  if (!fd) return in_source(fd.error());
  std::vector<std::uint8_t> content;
  std::uint8_t buf[1 << 14];
  while (true) {
    auto n = fs.read_some_at(fd->get(), content.size(), buf);
    if (!n) return in_source(n.error());
    if (*n == 0) break;
    content.insert(content.end(), buf, buf + *n);
  }
  if (auto w = write_key_material(fs, destination, content); !w) {
    return std::unexpected(std::move(w.error()).in_file(role, destination));
  }
  return true;
}

}  // namespace

Result Database::backup(const std::string& dest, txn::WriterPatience patience) {
  return copy_to(dest, CopyKind::Backup, patience);
}

Result Database::compact(const std::string& dest, txn::WriterPatience patience) {
  return copy_to(dest, CopyKind::Compaction, patience);
}

Result Database::copy_to(const std::string& dest, CopyKind kind, txn::WriterPatience patience) {
  if (auto here = in_opener(); !here) return here;
  if (auto clean = refuse_nul_in_path(dest); !clean) return clean;
  const bool backup = kind == CopyKind::Backup;
  const char* operation = backup ? "database backup" : "database compaction";
  if (path_.empty()) {
    return std::unexpected(StorageError::io(kUnsupported, "an in-memory database cannot be copied to a file"));
  }
  const std::string_view role = backup ? kBackupRole : kCompactionRole;
  auto dest_key_path = check_destination(fs_, dest, role);
  if (!dest_key_path) return std::unexpected(dest_key_path.error());
  if (auto own = refuse_copy_over_database_files(path_, key_file_->path(), dest,
                                                  backup ? "a backup" : "a compacted copy");
      !own) {
    return own;
  }

  const buffer::SharedCancelToken cancel = cancel_token();
  auto taken = txn::WriterClaim::take(*manager_, cancel.get(), patience);
  if (!taken) return std::unexpected(taken.error());
  std::optional<txn::WriterClaim> claim(std::move(*taken));
  // Declared first so that on failure the destination backend is closed
  // and the maintenance lock released before the files are removed.
  CreatedFiles created(fs_);
  std::unique_lock maintenance(maintenance_lock_);
  crypto::KeyFile record;
  {
    std::lock_guard lock(key_file_->lock());
    auto reread = key_file_->reread();
    if (!reread) return std::unexpected(reread.error());
    record = *reread;
  }

  const auto in_copy = [&](StorageError e) { return std::unexpected(std::move(e).in_file(role, dest)); };
  auto fd = fs_.create_new(dest, 0666);
  if (!fd) return in_copy(StorageError::io(fd.error()));
  created.add(dest);
  if (auto locked = io::fs::lock_exclusive(fd->get()); !locked) return in_copy(locked.error());
  auto mapped = io::MmapIo::open(std::move(*fd));
  if (!mapped) return in_copy(mapped.error());
  std::unique_ptr<io::MmapIo> dest_io = std::move(*mapped);

  NamedStorageIo named_dest(*dest_io, role, dest);
  auto copied = backup ? txn::backup_into(*claim, named_dest) : txn::compact_into(*claim, named_dest);
  claim.reset();
  // The destination names its own errors; what is left was found reading
  // this database, and says so, as a query meeting it would.
  if (!copied && copied.error().file_role().empty() && copied.error().ran_out_of_memory() == nullptr) {
    return std::unexpected(std::move(copied.error()).in_file(kDatabaseFileRole, path_));
  }
  if (!copied) return copied;

  const crypto::KeyFileBytes key_bytes = record.encode();
  if (auto w = write_key_material(fs_, *dest_key_path, key_bytes); !w) {
    return std::unexpected(std::move(w.error()).in_file(kKeyFileRole, *dest_key_path));
  }
  created.add(*dest_key_path);

  auto stores = key_stores_->with_stores_locked([&]() -> Result {
    for (const auto& [ext, store_role] : {std::pair{kRegionStoreExtension, kRegionStoreRole},
                                          std::pair{kAtomStoreExtension, kAtomStoreRole}}) {
      const std::string target = key_store::with_extension(*dest_key_path, ext);
      auto copied_store = copy_if_present(fs_, store_role, key_store::with_extension(key_file_->path(), ext), target);
      if (!copied_store) return std::unexpected(copied_store.error());
      if (*copied_store) created.add(target);
    }
    return {};
  });
  if (!stores) return stores;

  if (auto r = fs_.sync_parent_dir(dest); !r) return io_failure(r.error());
  if (auto r = refuse_stray_audit_files(fs_, dest, role); !r) return r;
  dest_io.reset();
  maintenance.unlock();
  created.disarm();

  // The copy is complete and stays: from here on a failure is the audit
  // event's, memory that runs out while it is recorded included, and the
  // report says the copy was made.
  Result audited;
  try {
    audited = audit_path_event(backup ? AuditEvent::BackupCreated : AuditEvent::CompactionPerformed, dest);
  } catch (const std::bad_alloc& failure) {
    audited = platform::once_more_on_out_of_memory([&]() -> Result {
      return std::unexpected(StorageError::out_of_memory(failure, "while recording the audit event"));
    });
  }
  return platform::once_more_on_out_of_memory([&] { return post_operation_result(operation, std::nullopt, audited); });
}

std::expected<txn::integrity::IntegrityReport, StorageError> Database::integrity_check(bool quiet,
                                                                                      txn::WriterPatience patience,
                                                                                      const RowPass& rows) {
  if (auto here = in_opener(); !here) return std::unexpected(here.error());
  const buffer::SharedCancelToken cancel = cancel_token();
  auto report = txn::integrity::check(*manager_, cancel.get(), patience);
  if (!report) return report;
  if (rows && report->ok()) {
    if (auto r = rows(*report); !r) return std::unexpected(std::move(r.error()));
  }
  if (!quiet) {
    std::uint8_t detail[4];
    platform::store_le<std::uint32_t>(detail, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(report->error_count(), 0xFFFFFFFFu)));
    if (auto r = post_operation_result("integrity check", std::nullopt,
                                       audit_event(AuditEvent::IntegrityCheckPerformed, detail));
        !r) {
      return std::unexpected(r.error());
    }
  }
  return report;
}

}  // namespace roz::core
