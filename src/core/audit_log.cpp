#include "core/audit_log.h"

#include <algorithm>
#include <limits>

#include "core/audit_rotation.h"
#include "core/audit_torn_entry.h"
#include "core/file_roles.h"
#include "platform/bytes.h"
#include "platform/random.h"

namespace roz::core {

using io::StorageError;
using Result = AuditLog::Result;

namespace {

std::unexpected<StorageError> io_error(IoError e) { return std::unexpected(StorageError::io(std::move(e))); }
std::unexpected<StorageError> data_error(std::string text) { return std::unexpected(invalid_data(std::move(text))); }

Result check_retention(const AuditConfig& config) {
  if (config.max_rotated_files == 0) {
    return std::unexpected(StorageError::io(IoErrorKind::InvalidInput, "audit max_rotated_files must be at least 1"));
  }
  return {};
}

std::expected<bool, StorageError> exists(FileSystem& fs, const std::string& path) {
  auto st = fs.status(path);
  if (!st) return io_error(st.error());
  return st->type != EntryType::Missing;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return std::numeric_limits<std::uint64_t>::max() - a < b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Hands every entry that can be read in a segment to `on_entry`, in file
// order, stepping over damage to the next entry tag; MACs are not checked.
template <typename OnEntry>
Result for_each_entry(FileSystem& fs, int fd, std::uint64_t length, OnEntry&& on_entry) {
  std::uint64_t offset = audit::kHeaderSize;
  while (length > audit::kHeaderSize && offset < length) {
    auto entry = audit::read_entry(fs, fd, offset, length);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) {
      offset = (*entry)->end_offset;
      on_entry(std::move(**entry));
      continue;
    }
    auto next = audit::find_next_tag(fs, fd, offset + 1, length);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    offset = **next;
  }
  return {};
}

// The sequence of an entry whose MAC verifies from the MAC stored before it,
// so that the number it carries is the one written, and the entries found
// after it.
struct Authenticated {
  std::uint64_t sequence = 0;
  std::uint64_t after = 0;
};

// The newest such entry of a segment; none when no entry verifies.
std::expected<std::optional<Authenticated>, StorageError> newest_authenticated(FileSystem& fs, int fd,
                                                                             std::uint64_t length, audit::Tip tip,
                                                                             crypto::KeyView key) {
  std::optional<Authenticated> found;
  auto scanned = for_each_entry(fs, fd, length, [&](audit::AuditEntry&& e) {
    if (audit::verify_entry_mac(key, tip, e.mac_input, e.mac)) {
      found = Authenticated{e.sequence(), 0};
    } else if (found) {
      ++found->after;
    }
    tip = e.mac;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return found;
}

// A number above this is taken from no entry whose MAC does not verify: no
// log reaches it by appending (an append a microsecond would take 290,000
// years), so a hand wrote it, and following it could use up the sequence
// space. Below it, an unauthenticated number is still never taken again,
// and a hand can move the sequence up to it once, not over and over.
constexpr std::uint64_t kHighestUnauthenticated = std::uint64_t{1} << 63;

// One segment read entry by entry, MACs unchecked.
struct SegmentScan {
  std::uint64_t entries = 0;
  std::uint64_t end_valid = audit::kHeaderSize;  // the end of the last entry found
  std::uint64_t highest_held = 0;                // the highest number an entry carries, up to the bound above
  audit::Tip tip{};                              // the MAC of the last entry, else the chain's start
  std::optional<audit::AuditEntry> newest;
  audit::Tip before_newest{};  // the MAC stored before the newest entry
};

std::expected<SegmentScan, StorageError> scan_segment(FileSystem& fs, int fd, std::uint64_t length,
                                                      const audit::Tip& start) {
  SegmentScan scan;
  scan.tip = start;
  scan.before_newest = start;
  auto scanned = for_each_entry(fs, fd, length, [&](audit::AuditEntry&& e) {
    scan.before_newest = scan.tip;
    scan.tip = e.mac;
    ++scan.entries;
    scan.end_valid = e.end_offset;
    if (e.sequence() <= kHighestUnauthenticated) scan.highest_held = std::max(scan.highest_held, e.sequence());
    scan.newest = std::move(e);
  });
  if (!scanned) return std::unexpected(scanned.error());
  return scan;
}

// The newest entry of a scanned segment whose MAC verifies: one MAC checked
// when it is the newest entry found, a walk of the whole segment otherwise.
std::expected<std::optional<Authenticated>, StorageError> trusted_of(FileSystem& fs, int fd, std::uint64_t length,
                                                                   const audit::Tip& start, const SegmentScan& scan,
                                                                   crypto::KeyView key) {
  if (!scan.newest) return std::nullopt;
  if (audit::verify_entry_mac(key, scan.before_newest, scan.newest->mac_input, scan.newest->mac)) {
    return Authenticated{scan.newest->sequence(), 0};
  }
  return newest_authenticated(fs, fd, length, start, key);
}

// What the retained generations hold: the end of the newest authenticated
// entry of each (that entry's number plus the entries after it), and the
// highest number any entry carries, up to the bound above. A generation
// that cannot be read as a segment adds nothing: verification reports it.
struct RetainedNumbers {
  std::uint64_t trusted_end = 0;
  std::uint64_t highest_held = 0;
};

std::expected<RetainedNumbers, StorageError> retained_numbers(FileSystem& fs, const std::string& live,
                                                              crypto::KeyView key) {
  auto listing = audit::list_generations(fs, live);
  if (!listing) return std::unexpected(listing.error());
  RetainedNumbers out;
  for (const audit::Generation& g : listing->generations) {
    if (g.number == 0) continue;
    auto fd = fs.open_regular(g.path, false);
    if (!fd) continue;
    auto length = fs.size(fd->get());
    if (!length || *length < audit::kHeaderSize) continue;
    auto header = audit::read_header(fs, fd->get());
    if (!header) continue;
    auto scan = scan_segment(fs, fd->get(), *length, header->chain_start());
    if (!scan) continue;
    auto trusted = trusted_of(fs, fd->get(), *length, header->chain_start(), *scan, key);
    if (!trusted) continue;
    if (*trusted) out.trusted_end = std::max(out.trusted_end, saturating_add((*trusted)->sequence, (*trusted)->after));
    out.highest_held = std::max(out.highest_held, scan->highest_held);
  }
  return out;
}

// A header that keeps the database from opening: said as one error that
// names the way out.
std::unexpected<StorageError> unusable(std::string finding) {
  return std::unexpected<StorageError>(StorageError::AuditLogUnusable{std::move(finding)});
}

}  // namespace

AuditLog::AuditLog(FileSystem& fs, std::string live, const AuditConfig& config, crypto::KeyView audit_key,
                   std::uint64_t file_id)
    : fs_(fs), path_(std::move(live)), config_(config), audit_key_(audit_key), file_id_(file_id) {}

AuditLog::~AuditLog() { close(); }

std::expected<std::unique_ptr<AuditLog>, StorageError> AuditLog::create(FileSystem& fs, std::string live,
                                                                        std::uint64_t file_id,
                                                                        crypto::KeyView audit_key,
                                                                        const AuditConfig& config,
                                                                        std::uint32_t version, bool beside_retained) {
  if (auto ok = check_retention(config); !ok) return std::unexpected(ok.error());
  if (auto ok = audit::recover_rotation(fs, live, audit_key); !ok) return std::unexpected(ok.error());
  auto image = exists(fs, audit::upgrade_image_path(live));
  if (!image) return std::unexpected(image.error());
  if (*image) return data_error("an incomplete audit upgrade exists beside the new audit path");
  auto listing = audit::list_generations(fs, live);
  if (!listing) return std::unexpected(listing.error());
  const bool leftovers = listing->malformed || listing->has_retained();
  if (leftovers && !beside_retained) {
    return data_error("cannot create a new audit log while retained or malformed rotated generations remain");
  }
  // After a lost live segment the new one goes on past every number the
  // generations hold, one number further: the gap, and the chain start of
  // zeros where generation 1's last MAC belongs, are the break that every
  // later verification reports.
  std::uint64_t last_sequence = 0;
  if (leftovers) {
    auto retained = retained_numbers(fs, live, audit_key);
    if (!retained) return std::unexpected(retained.error());
    last_sequence = saturating_add(std::max(retained->trusted_end, retained->highest_held), 1);
  }
  audit::AuditHeader header;
  header.version = version;
  header.file_id = file_id;
  header.created_ns = audit::now_ns();
  auto fd = audit::create_segment(fs, live, header);
  if (!fd) return std::unexpected(fd.error());

  std::unique_ptr<AuditLog> log(new AuditLog(fs, std::move(live), config, audit_key, file_id));
  log->created_ns_ = header.created_ns;
  log->file_ = std::move(*fd);
  log->version_ = version;
  log->last_sequence_ = last_sequence;
  log->provisional_ = true;
  log->keeps_generations_ = leftovers;
  return log;
}

std::expected<std::unique_ptr<AuditLog>, StorageError> AuditLog::open(FileSystem& fs, std::string live,
                                                                      std::uint64_t file_id, crypto::KeyView audit_key,
                                                                      const AuditConfig& config, bool require_v2) {
  if (auto ok = check_retention(config); !ok) return std::unexpected(ok.error());
  if (auto ok = audit::recover_rotation(fs, live, audit_key); !ok) return std::unexpected(ok.error());
  if (auto ok = audit::recover_upgrade(fs, live); !ok) return std::unexpected(ok.error());
  auto fd = fs.open_regular(live, true);
  if (!fd) return io_error(fd.error());
  auto header_length = fs.size(fd->get());
  if (!header_length) return io_error(header_length.error());
  // A header that cannot be used keeps the database from opening (nothing
  // can be appended to a log of unknown form or owner) with one error that
  // says how to go on.
  if (*header_length < audit::kHeaderSize) {
    return unusable(audit::error_text(shorter_than_header(*header_length, audit::kHeaderSize)));
  }
  audit::HeaderBytes raw;
  if (auto r = fs.read_exact_at(fd->get(), 0, raw); !r) return io_error(r.error());
  const audit::AuditHeader header = audit::AuditHeader::decode(raw);
  const auto damaged = [](StorageError found) { return unusable("its header is damaged (" + found.message() + ")"); };
  if (header.magic != audit::kSegmentMagic) {
    return damaged(StorageError::InvalidMagic{audit::kSegmentMagic, header.magic});
  }
  if (header.version != 1 && header.version != 2) return damaged(StorageError::UnsupportedVersion{header.version});
  if (header.file_id != file_id) {
    return unusable("its file_id does not match the data file's (it belongs to another database, or its header is "
                    "damaged)");
  }
  if (require_v2 && header.version != 2) {
    return unusable("audit-log downgrade detected: this database requires a v2 audit header");
  }

  std::unique_ptr<AuditLog> log(new AuditLog(fs, std::move(live), config, audit_key, file_id));
  log->created_ns_ = header.created_ns;
  log->version_ = header.version;

  auto length = fs.size(fd->get());
  if (!length) return io_error(length.error());
  auto scan = scan_segment(fs, fd->get(), *length, header.chain_start());
  if (!scan) return std::unexpected(scan.error());
  log->chain_tip_ = scan->tip;
  log->entry_count_ = scan->entries;

  // Only an entry cut short after the last whole one (what a torn append
  // leaves) is cut off; a complete entry that fails its checks, and any
  // other trailing bytes, stay for verification to report.
  auto now_length = fs.size(fd->get());
  if (!now_length) return io_error(now_length.error());
  auto torn = audit::torn_entry_at(fs, fd->get(), scan->end_valid, *now_length);
  if (!torn) return std::unexpected(torn.error());
  if (*torn) {
    if (auto r = fs.truncate(fd->get(), scan->end_valid); !r) return io_error(r.error());
    if (auto r = fs.flush(fd->get()); !r) return io_error(r.error());
  }
  const std::uint64_t kept = *torn ? scan->end_valid : *now_length;

  // The sequence goes on past every number the log holds: the newest entry
  // whose MAC verifies, here or in any retained generation (a damaged
  // number is never taken again: each entry found after it here takes one
  // more), and every number an entry carries up to the bound above (a
  // segment whose entries fail their MACs, cut at the front or swapped,
  // still holds them). Without a verified entry here, the entries found
  // here come after the generations' numbers.
  auto trusted = trusted_of(fs, fd->get(), kept, header.chain_start(), *scan, audit_key);
  if (!trusted) return std::unexpected(trusted.error());
  auto retained = retained_numbers(fs, log->path_, audit_key);
  if (!retained) return std::unexpected(retained.error());
  std::uint64_t last = std::max({scan->highest_held, retained->trusted_end, retained->highest_held});
  if (*trusted) {
    last = std::max(last, saturating_add((*trusted)->sequence, (*trusted)->after));
  } else {
    last = std::max(last, saturating_add(retained->trusted_end, scan->entries));
  }

  // The header counts only entries whose append was made durable, so a
  // shortfall is a loss of recorded entries; it is reported, and the
  // sequence skips one number, so that the gap lies under the next entry's
  // MAC and every later verification reports it. The count is not
  // authenticated, so it never moves the sequence further: a hand that
  // raises it before every open costs one number an open.
  log->missing_at_open_ = header.entry_count > scan->entries ? header.entry_count - scan->entries : 0;
  if (log->missing_at_open_ > 0) last = saturating_add(last, 1);
  log->last_sequence_ = last;
  log->file_ = std::move(*fd);
  return log;
}

Result AuditLog::append(AuditEvent kind, std::span<const std::uint8_t> detail) {
  // A detail too long is the caller's error, not the file's.
  if (detail.size() > audit::kMaxDetail) {
    return std::unexpected(StorageError::io(IoErrorKind::InvalidInput, "audit entry detail exceeds 65535 bytes"));
  }
  // Checked before the lock, which a fork may have copied held.
  if (!opener_.current()) return std::unexpected(StorageError::io(IoErrorKind::Other, opener_.refusal()));
  std::lock_guard lock(mu_);
  if (auto r = append_locked(kind, detail); !r) {
    return std::unexpected(std::move(r.error()).in_file(kAuditLogRole, path_));
  }
  return {};
}

Result AuditLog::append_locked(AuditEvent kind, std::span<const std::uint8_t> detail) {
  if (unavailable_) {
    return data_error("audit writer is unavailable after an incomplete append or rotation; reopen the database");
  }
  if (last_sequence_ == std::numeric_limits<std::uint64_t>::max()) return data_error("audit sequence number overflow");
  const std::uint64_t sequence = last_sequence_ + 1;
  if (auto r = audit::recover_rotation(fs_, path_, audit_key_.bytes()); !r) {
    unavailable_ = true;
    return r;
  }
  if (!file_.valid()) {
    unavailable_ = true;
    return data_error("audit writer has no live file; reopen the database");
  }
  auto size = fs_.size(file_.get());
  if (!size) {
    unavailable_ = true;
    return io_error(size.error());
  }
  if (entry_count_ > 0 && *size >= config_.max_file_size) {
    if (auto r = rotate_locked(); !r) {
      unavailable_ = true;
      return r;
    }
    size = fs_.size(file_.get());
    if (!size) {
      unavailable_ = true;
      return io_error(size.error());
    }
  }
  if (entry_count_ == std::numeric_limits<std::uint64_t>::max()) return data_error("audit entry count overflow");

  const std::vector<std::uint8_t> body = audit::entry_mac_input(audit::now_ns(), sequence, kind, detail);
  const audit::Tip mac = audit::entry_mac(audit_key_.bytes(), chain_tip_, body);
  std::array<std::uint8_t, 4> tag;
  platform::store_le<std::uint32_t>(tag, 0, audit::kEntryTag);
  const std::uint64_t start = *size;
  auto written = [&]() -> FsResult<void> {
    if (auto w = fs_.write_at(file_.get(), start, tag); !w) return w;
    if (auto w = fs_.write_at(file_.get(), start + 4, body); !w) return w;
    if (auto w = fs_.write_at(file_.get(), start + 4 + body.size(), mac); !w) return w;
    return fs_.flush(file_.get());
  }();
  if (!written) {
    auto rolled_back = [&]() -> FsResult<void> {
      if (auto r = fs_.truncate(file_.get(), start); !r) return r;
      return fs_.flush(file_.get());
    }();
    if (rolled_back) return io_error(written.error());
    unavailable_ = true;
    return std::unexpected(StorageError::io(IoErrorKind::Other, "audit append failed (" + written.error().message() +
                                                                    "); rollback also failed (" +
                                                                    rolled_back.error().message() + ")"));
  }

  last_sequence_ = sequence;
  chain_tip_ = mac;
  ++entry_count_;
  // The count is a hint for readers; the next entry's flush makes it
  // durable. A failed rewrite leaves the entry standing.
  std::array<std::uint8_t, 8> count;
  platform::store_le<std::uint64_t>(count, 0, entry_count_);
  if (auto r = fs_.write_at(file_.get(), 24, count); !r) unavailable_ = true;
  return {};
}

Result AuditLog::rotate_locked() {
  const std::string& live = path_;
  if (auto r = fs_.flush(file_.get()); !r) return io_error(r.error());
  audit::AuditHeader header;
  header.version = version_;
  header.file_id = file_id_;
  header.created_ns = audit::now_ns();
  header.predecessor_seed = version_ == 2 ? chain_tip_ : audit::Tip{};

  const std::string work = audit::work_dir_path(live);
  if (auto r = fs_.make_directory(work, 0777); !r) return io_error(r.error());
  if (auto r = fs_.sync_parent_dir(live); !r) return io_error(r.error());

  auto created = audit::create_segment(fs_, audit::work_new_path(live), header);
  if (!created) {
    (void)audit::discard_work_dir(fs_, live);
    return std::unexpected(created.error());
  }
  created->reset();

  auto listing = audit::list_generations(fs_, live);
  if (!listing) {
    if (auto d = audit::discard_work_dir(fs_, live); !d) {
      return std::unexpected(audit::rotation_and_rollback_failed(listing.error(), d.error()));
    }
    return std::unexpected(listing.error());
  }
  if (listing->malformed || !listing->contiguous()) {
    (void)audit::discard_work_dir(fs_, live);
    return data_error("audit generations are missing, malformed, or non-contiguous");
  }

  RotationRecord record;
  record.rotation_id = platform::load_le<std::uint64_t>(platform::random_array<8>(), 0);
  record.created_ns = header.created_ns;
  record.retention = config_.max_rotated_files;
  for (const audit::Generation& g : listing->generations) record.generations.push_back(g.number);
  if (auto r = audit::write_rotation_record(fs_, audit::work_prepared_path(live), audit::kPreparedTag, record,
                                            audit_key_.bytes());
      !r) {
    (void)audit::discard_work_dir(fs_, live);
    return r;
  }

  platform::UniqueFd next;
  auto moved = [&]() -> Result {
    for (std::uint32_t g : record.generations) {
      if (auto r = fs_.rename(audit::generation_path(live, g), audit::staging_path(live, g)); !r) {
        return io_error(r.error());
      }
    }
    if (auto r = fs_.rename(audit::work_new_path(live), live); !r) return io_error(r.error());
    for (std::uint32_t g : record.generations) {
      if (g >= record.retention) continue;
      if (auto r = fs_.rename(audit::staging_path(live, g), audit::generation_path(live, g + 1)); !r) {
        return io_error(r.error());
      }
    }
    auto fd = fs_.open_regular(live, true);
    if (!fd) return io_error(fd.error());
    next = std::move(*fd);
    if (auto r = fs_.sync_parent_dir(live); !r) return io_error(r.error());
    if (auto r = fs_.sync_parent_dir(work + "/.directory-sync"); !r) return io_error(r.error());
    return audit::write_rotation_record(fs_, audit::work_committed_path(live), audit::kCommittedTag, record,
                                        audit_key_.bytes());
  }();
  if (!moved) {
    next.reset();
    if (auto rb = audit::roll_back_rotation(fs_, live, record); !rb) {
      return std::unexpected(audit::rotation_and_rollback_failed(moved.error(), rb.error()));
    }
    return moved;
  }

  file_ = std::move(next);
  chain_tip_ = header.chain_start();
  entry_count_ = 0;
  created_ns_ = header.created_ns;
  if (auto r = audit::complete_rotation(fs_, live, record); !r) return r;
  return audit::remove_work_dir(fs_, live);
}

std::expected<bool, StorageError> AuditLog::upgrade_to_v2() {
  if (!opener_.current()) return std::unexpected(StorageError::io(IoErrorKind::Other, opener_.refusal()));
  std::lock_guard lock(mu_);
  auto upgraded = upgrade_locked();
  if (!upgraded) return std::unexpected(std::move(upgraded.error()).in_file(kAuditLogRole, path_));
  return upgraded;
}

std::expected<bool, StorageError> AuditLog::upgrade_locked() {
  if (unavailable_ || !file_.valid())
    return data_error("audit writer is unavailable; reopen the database before upgrading");
  if (auto r = audit::refuse_pending_recovery(fs_, path_); !r) return std::unexpected(r.error());
  if (version_ == 2) return false;

  const std::string image = audit::upgrade_image_path(path_);
  platform::UniqueFd out;
  // Steps that leave the live file untouched: a failure deletes the image.
  auto staged = [&]() -> Result {
    auto bits = fs_.permissions(file_.get());
    if (!bits) return io_error(bits.error());
    auto fd = fs_.create_new(image, 0600);
    if (!fd) return io_error(fd.error());
    out = std::move(*fd);
    audit::AuditHeader header;
    header.version = 2;
    header.file_id = file_id_;
    header.created_ns = created_ns_;
    header.entry_count = entry_count_;
    if (auto w = fs_.write_at(out.get(), 0, header.encode()); !w) return io_error(w.error());
    std::vector<std::uint8_t> chunk(audit::kScanChunk);
    std::uint64_t at = audit::kHeaderSize;
    while (true) {
      auto n = fs_.read_some_at(file_.get(), at, chunk);
      if (!n) return io_error(n.error());
      if (*n == 0) break;
      if (auto w = fs_.write_at(out.get(), at, std::span(chunk).first(*n)); !w) return io_error(w.error());
      at += *n;
    }
    if (auto r = fs_.set_permissions(out.get(), *bits); !r) return io_error(r.error());
    if (auto r = fs_.flush(out.get()); !r) return io_error(r.error());
    out.reset();
    if (auto r = fs_.sync_parent_dir(image); !r) return io_error(r.error());
    return {};
  }();
  if (!staged) {
    out.reset();
    if (auto d = audit::remove_regular_if_present(fs_, image); !d) {
      unavailable_ = true;
      return std::unexpected(audit::rotation_and_rollback_failed(staged.error(), d.error()));
    }
    return std::unexpected(staged.error());
  }

  file_.reset();
  if (auto renamed = fs_.rename(image, path_); !renamed) {
    const StorageError rename_error = StorageError::io(renamed.error());
    auto removed = audit::remove_regular_if_present(fs_, image);
    if (auto s = fs_.sync_parent_dir(image); !s) unavailable_ = true;
    auto reopened = fs_.open_regular(path_, true);
    if (!reopened) {
      unavailable_ = true;
      return std::unexpected(StorageError::io(
          IoErrorKind::Other, "audit upgrade failed (" + audit::error_text(rename_error) +
                                  "); reopening the original also failed (" + reopened.error().message() + ")"));
    }
    if (auto sz = fs_.size(reopened->get()); !sz) {
      unavailable_ = true;
      return std::unexpected(StorageError::io(
          IoErrorKind::Other, "audit upgrade failed (" + audit::error_text(rename_error) +
                                  "); seeking the original also failed (" + sz.error().message() + ")"));
    }
    file_ = std::move(*reopened);
    if (!removed) {
      unavailable_ = true;
      return std::unexpected(audit::rotation_and_rollback_failed(rename_error, removed.error()));
    }
    return std::unexpected(rename_error);
  }

  version_ = 2;
  auto fd = fs_.open_regular(path_, true);
  if (!fd) {
    unavailable_ = true;
    return io_error(fd.error());
  }
  auto synced = fs_.sync_parent_dir(path_);
  if (auto sz = fs_.size(fd->get()); !sz) {
    unavailable_ = true;
    return io_error(sz.error());
  }
  file_ = std::move(*fd);
  if (!synced) {
    unavailable_ = true;
    return io_error(synced.error());
  }
  return true;
}

std::expected<AuditSegmentReport, StorageError> AuditLog::verify_live() {
  std::lock_guard lock(mu_);
  const auto in_log = [&](StorageError e) { return std::unexpected(std::move(e).in_file(kAuditLogRole, path_)); };
  auto history = audit::open_log_history(fs_, path_);
  if (!history) return in_log(std::move(history.error()));
  auto rows = audit::verify_history(fs_, *history, audit_key_.bytes(), file_id_);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (AuditHistoryRow& row : *rows) {
    if (row.generation == 0 && row.unreadable.empty()) return std::move(row.report);
  }
  // The live file is gone or cut short from under the writer: said as
  // opening it says.
  return audit::verify_segment(fs_, path_, audit_key_.bytes());
}

void AuditLog::clear_provisional() {
  std::lock_guard lock(mu_);
  provisional_ = false;
}

void AuditLog::close() {
  if (!opener_.current()) {
    if (std::exchange(closed_, true)) return;
    audit_key_.wipe();
    file_.reset();
    return;
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (provisional_) {
    file_.reset();
    // Memory that runs out leaves the provisional log behind, as a crash
    // at this point would.
    try {
      (void)audit::recover_rotation(fs_, path_, audit_key_.bytes());
      if (keeps_generations_) {
        (void)fs_.remove_file(path_);
      } else if (auto listing = audit::list_generations(fs_, path_)) {
        for (auto it = listing->generations.rbegin(); it != listing->generations.rend(); ++it) {
          (void)fs_.remove_file(it->path);
        }
      }
      (void)fs_.sync_parent_dir(path_);
    } catch (const std::bad_alloc&) {
    }
  }
  audit_key_.wipe();
  file_.reset();
}

std::uint64_t AuditLog::missing_at_open() const {
  std::lock_guard lock(mu_);
  return missing_at_open_;
}

std::uint32_t AuditLog::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::uint64_t AuditLog::last_sequence() const {
  std::lock_guard lock(mu_);
  return last_sequence_;
}

bool AuditLog::unavailable() const {
  std::lock_guard lock(mu_);
  return unavailable_;
}

bool AuditLog::provisional() const {
  std::lock_guard lock(mu_);
  return provisional_;
}

}  // namespace roz::core
