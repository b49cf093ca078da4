// AuditLog: the writer of one database's audit log, owned by the database
// handle for as long as it is open.
//
// Invariants between calls: `entry_count` and `chain_tip` describe the live
// segment exactly as it lies on disk, `last_sequence` + 1 is the sequence of
// the next entry, and the live descriptor is open on the live segment.
//
// Every append is durable before it returns (tag, body and MAC written, then
// one full flush) or leaves the file as it was (the tail is truncated back).
// When the effect of a failure on disk cannot be told (a failed rollback, a
// failed rotation), the writer becomes unavailable and refuses every further
// append; only reopening the database, which recovers and rescans, makes the
// log writable again. A log this writer created stays provisional until the
// first event is recorded: closing a provisional writer deletes the log, so
// a database open or create that fails leaves no log behind.
//
// Opening scans the live segment, steps over damage between entries, and
// truncates a torn last entry only. The sequence goes on past every number
// the log holds: the newest entry whose MAC verifies (the number it carries
// is the one written; one MAC is checked when that is the newest entry), in
// the live segment or in any retained generation, and any number an entry
// carries, up to a bound no log reaches. Entries the header counts beyond
// those found are reported (`missing_at_open`) and leave a gap of one
// number, under the next entry's MAC. The count is not authenticated, so
// it never moves the sequence further, and no header count or damage of
// the entries makes the log unwritable. A header that is not this log's
// (magic, version, file_id, downgrade, too short) keeps the database from
// opening with AuditLogUnusable, which says to move the file aside.
//
// A live segment that is gone while retained generations remain is started
// anew (`create` beside them) after every number they hold, one number further, with
// a chain start of zeros: the gap and the missing link are the break every
// later verification reports. Closing such a log while still provisional
// deletes the new live segment alone.
//
// One mutex serialises appends, rotation, upgrade and live verification.
//
// A copy of the writer in a process forked from the opener's refuses to
// append or upgrade, and closing it only wipes its key and lets go of its
// descriptor: the log is the opener's, and so is a provisional one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/audit_config.h"
#include "core/audit_segment.h"
#include "core/audit_verify.h"
#include "platform/opener_process.h"
#include "platform/secret.h"

namespace roz::core {

class AuditLog {
 public:
  using Result = std::expected<void, io::StorageError>;

  // A new live segment. Retained or malformed generations beside it are
  // refused, unless `beside_retained`: the log of an existing database
  // whose live segment was lost.
  static std::expected<std::unique_ptr<AuditLog>, io::StorageError> create(FileSystem& fs, std::string live,
                                                                           std::uint64_t file_id,
                                                                           crypto::KeyView audit_key,
                                                                           const AuditConfig& config,
                                                                           std::uint32_t version,
                                                                           bool beside_retained = false);
  static std::expected<std::unique_ptr<AuditLog>, io::StorageError> open(FileSystem& fs, std::string live,
                                                                         std::uint64_t file_id,
                                                                         crypto::KeyView audit_key,
                                                                         const AuditConfig& config, bool require_v2);

  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  Result append(AuditEvent kind, std::span<const std::uint8_t> detail);
  // True when the header was rewritten, false when it was version 2 already.
  std::expected<bool, io::StorageError> upgrade_to_v2();
  // The live segment's row of the whole history's verification.
  std::expected<AuditSegmentReport, io::StorageError> verify_live();

  // Every generation of the log of the database at `database_path`, opened
  // under the writer's lock, with a copy of the audit key so that they can
  // be verified without it.
  std::expected<std::pair<AuditHistory, platform::SecretKey>, io::StorageError> open_history(
      const std::string& database_path);

  // Keeps the log from now on, even if no further event is recorded.
  void clear_provisional();
  // Deletes a provisional log, wipes the key and closes the live file.
  // Runs at most once; the destructor calls it.
  void close();

  const std::string& path() const { return path_; }
  std::uint64_t missing_at_open() const;
  std::uint32_t version() const;
  std::uint64_t last_sequence() const;
  bool unavailable() const;
  bool provisional() const;

 private:
  AuditLog(FileSystem& fs, std::string live, const AuditConfig& config, crypto::KeyView audit_key,
           std::uint64_t file_id);

  Result append_locked(AuditEvent kind, std::span<const std::uint8_t> detail);
  Result rotate_locked();
  std::expected<bool, io::StorageError> upgrade_locked();

  FileSystem& fs_;
  const std::string path_;
  const AuditConfig config_;
  platform::SecretKey audit_key_;
  const std::uint64_t file_id_;

  mutable std::mutex mu_;
  audit::Tip chain_tip_{};
  std::uint64_t last_sequence_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint64_t created_ns_ = 0;
  std::uint64_t missing_at_open_ = 0;
  platform::UniqueFd file_;
  std::uint32_t version_ = 2;
  bool unavailable_ = false;
  bool provisional_ = false;
  // Started beside generations it did not make.
  bool keeps_generations_ = false;
  bool closed_ = false;
  const platform::OpenerProcess opener_;
};

}  // namespace roz::core
