#include "core/audit_verify.h"

#include <algorithm>
#include <limits>

#include "core/audit_torn_entry.h"
#include "core/chain_heads.h"
#include "core/file_roles.h"
#include "core/utf8_text.h"
#include "platform/bytes.h"

namespace roz::core::audit {

using io::StorageError;

namespace {

std::unexpected<StorageError> io_error(IoError e) { return std::unexpected(StorageError::io(std::move(e))); }

// The report of a walk that verified `n` entries from `first` on.
void set_counts(AuditSegmentReport& r, std::optional<std::uint64_t> first, std::uint64_t n) {
  r.entries_verified = n;
  if (n > 0) {
    r.first_sequence = first;
    r.last_sequence = *first + (n - 1);
  }
}

// The sequence of the first entry of a segment, when that entry fails its
// check: the sequence it carries is not authenticated then (a flipped byte
// may lie in it), so it is taken from the first later entry whose MAC
// verifies from its predecessor's stored MAC, counted back to the first.
// None when no later entry verifies so.
std::expected<std::optional<std::uint64_t>, StorageError> authenticated_first_sequence(FileSystem& fs, int fd,
                                                                                     std::uint64_t length,
                                                                                     const AuditEntry& first,
                                                                                     crypto::KeyView audit_key) {
  Tip previous = first.mac;
  std::uint64_t offset = first.end_offset;
  for (std::uint64_t back = 1; offset < length; ++back) {
    auto entry = read_entry(fs, fd, offset, length);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::nullopt;
    const AuditEntry& e = **entry;
    if (verify_entry_mac(audit_key, previous, e.mac_input, e.mac)) {
      if (e.sequence() <= back) return std::nullopt;
      return e.sequence() - back;
    }
    previous = e.mac;
    offset = e.end_offset;
  }
  return std::nullopt;
}

// The offset of the first readable entry after `offset`, where no entry
// can be read; none when none follows.
std::expected<std::optional<std::uint64_t>, StorageError> next_entry_after(FileSystem& fs, int fd, std::uint64_t offset,
                                                                         std::uint64_t length) {
  for (std::uint64_t p = offset;;) {
    auto next = find_next_tag(fs, fd, p + 1, length);
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::nullopt;
    auto entry = read_entry(fs, fd, **next, length);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) return *next;
    p = **next;
  }
}

void mark_invalid(AuditSegmentReport& report) {
  report.chain_valid = false;
  if (!report.chain_break_at) report.chain_break_at = report.first_sequence;
}

void mark_invalid(AuditHistoryRow& row) { mark_invalid(row.report); }

// A live segment alone: the walk, then the break of a lost predecessor.
std::expected<AuditSegmentReport, StorageError> verify_alone(FileSystem& fs, int fd, std::uint64_t length,
                                                             const AuditHeader& header, crypto::KeyView audit_key,
                                                             const VerifiedEntry& on_verified = {}) {
  const bool followed = header.follows_predecessor();
  auto report = verify_open_segment(fs, fd, length, header, audit_key, std::nullopt, !followed, on_verified);
  if (report && followed) mark_invalid(*report);
  return report;
}

}  // namespace

std::expected<void, StorageError> refuse_pending_recovery(FileSystem& fs, const std::string& live) {
  auto w = fs.status(work_dir_path(live));
  if (!w) return io_error(w.error());
  if (w->type != EntryType::Missing) {
    return std::unexpected(invalid_data("audit rotation recovery is pending; reopen the database before verification"));
  }
  auto u = fs.status(upgrade_image_path(live));
  if (!u) return io_error(u.error());
  if (u->type != EntryType::Missing) {
    return std::unexpected(invalid_data("audit upgrade recovery is pending; reopen the database before verification"));
  }
  return {};
}

std::expected<AuditSegmentReport, StorageError> verify_segment(FileSystem& fs, const std::string& path,
                                                               crypto::KeyView audit_key, bool alone) {
  const auto in_segment = [&](StorageError e) { return std::unexpected(std::move(e).in_file(kAuditLogRole, path)); };
  auto fd = fs.open_regular(path, false);
  if (!fd) return in_segment(StorageError::io(fd.error()));
  auto length = fs.size(fd->get());
  if (!length) return in_segment(StorageError::io(length.error()));
  if (*length < kHeaderSize) return in_segment(shorter_than_header(*length, kHeaderSize));
  auto header = read_header(fs, fd->get());
  if (!header) return in_segment(header.error());
  auto report = alone ? verify_alone(fs, fd->get(), *length, *header, audit_key)
                      : verify_open_segment(fs, fd->get(), *length, *header, audit_key);
  if (!report) return in_segment(report.error());
  return report;
}

std::expected<AuditSegmentReport, StorageError> verify_open_segment(FileSystem& fs, int fd, std::uint64_t length,
                                                                    const AuditHeader& header,
                                                                    crypto::KeyView audit_key,
                                                                    std::optional<std::uint64_t> expected_first,
                                                                    bool starts_log, const VerifiedEntry& on_verified) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  if (starts_log) expected_first = 1;
  AuditSegmentReport r;
  r.header = header;
  r.header_entry_count = header.entry_count;
  Tip tip = header.chain_start();
  r.final_tip = tip;
  if (length <= kHeaderSize) return r;

  std::optional<std::uint64_t> first;
  std::uint64_t n = 0;
  std::uint64_t offset = kHeaderSize;
  // Where the next entry stands in the chain.
  const auto place = [&]() -> std::uint64_t {
    if (n == 0) return expected_first.value_or(1);
    return *first <= kLast - n ? *first + n : kLast;
  };
  const auto break_at = [&](std::uint64_t at) {
    r.chain_valid = false;
    if (!r.chain_break_at) r.chain_break_at = at;
  };
  // Bytes that are no entry lie before the entry at `offset`.
  bool after_foreign = false;
  while (offset < length) {
    auto entry = read_entry(fs, fd, offset, length);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) {
      auto next = next_entry_after(fs, fd, offset, length);
      if (!next) return std::unexpected(next.error());
      if (*next) {
        after_foreign = true;
        offset = **next;
        continue;
      }
      // Nothing readable follows: an entry cut short at the end is what a
      // torn append leaves (the next open cuts it off), anything else is a
      // break at its place.
      auto torn = torn_entry_at(fs, fd, offset, length);
      if (!torn) return std::unexpected(torn.error());
      if (!*torn) break_at(place());
      break;
    }
    const AuditEntry& e = **entry;
    const bool mac_ok = verify_entry_mac(audit_key, tip, e.mac_input, e.mac);
    bool sequence_ok = !starts_log || e.sequence() == 1;
    if (n > 0) sequence_ok = *first <= kLast - n && e.sequence() == *first + n;
    if (!mac_ok || !sequence_ok) {
      // Where the chain breaks is where this entry stands in it, never the
      // sequence it carries: a failed check leaves that number unproven.
      // After bytes that are no entry it breaks where they are.
      if (n > 0 || starts_log || after_foreign) {
        break_at(place());
      } else {
        auto known = authenticated_first_sequence(fs, fd, length, e, audit_key);
        if (!known) return std::unexpected(known.error());
        break_at(known->value_or(expected_first.value_or(1)));
      }
      break;
    }
    // The foreign bytes before it are reported at this entry, whose number
    // its MAC proves; the chain goes on through them.
    if (after_foreign) break_at(e.sequence());
    after_foreign = false;
    if (n == 0) first = e.sequence();
    tip = e.mac;
    ++n;
    offset = e.end_offset;
    if (on_verified) on_verified(e);
  }
  set_counts(r, first, n);
  r.final_tip = tip;
  return r;
}

std::expected<AuditHistory, StorageError> open_history(FileSystem& fs, const std::string& database_path) {
  return open_log_history(fs, log_path(database_path));
}

std::expected<AuditHistory, StorageError> open_log_history(FileSystem& fs, const std::string& live) {
  if (auto ok = refuse_pending_recovery(fs, live); !ok) return std::unexpected(ok.error());
  auto listing = list_generations(fs, live);
  if (!listing) return std::unexpected(listing.error());
  if (listing->generations.empty()) {
    return std::unexpected(invalid_data("audit history is missing; no live or retained generation remains"));
  }
  AuditHistory history;
  history.malformed = listing->malformed;
  for (const Generation& g : listing->generations) {
    const auto in_segment = [&](StorageError e) { return std::unexpected(std::move(e).in_file(kAuditLogRole, g.path)); };
    auto fd = fs.open_regular(g.path, false);
    if (!fd) return in_segment(StorageError::io(fd.error()));
    auto length = fs.size(fd->get());
    if (!length) return in_segment(StorageError::io(length.error()));
    if (*length < kHeaderSize) {
      history.segments.push_back({g.path, g.number, {}, {}, *length, "audit file is shorter than its header"});
      continue;
    }
    auto header = read_header(fs, fd->get());
    if (!header && header.error().is<StorageError::Io>()) return in_segment(header.error());
    if (!header) {
      history.segments.push_back({g.path, g.number, {}, {}, *length, header.error().message()});
      continue;
    }
    history.segments.push_back({g.path, g.number, *header, std::move(*fd), *length, {}});
  }
  return history;
}

std::expected<std::vector<AuditHistoryRow>, StorageError> verify_history(
    FileSystem& fs, const AuditHistory& history, crypto::KeyView audit_key, std::uint64_t file_id,
    const std::function<void(std::size_t, const AuditEntry&)>& on_verified) {
  // Oldest first, so that each segment knows the sequence its first entry
  // should carry when the generation before it ended cleanly.
  const std::size_t count = history.segments.size();
  const bool alone = count == 1 && history.segments[0].generation == 0;
  std::vector<std::expected<AuditSegmentReport, StorageError>> walks;
  walks.reserve(count);
  std::optional<std::uint64_t> next_first;
  for (std::size_t i = count; i-- > 0;) {
    const AuditSegment& s = history.segments[i];
    const bool follows = i + 1 < count && history.segments[i + 1].generation == s.generation + 1;
    VerifiedEntry told;
    if (on_verified) told = [&, i](const AuditEntry& e) { on_verified(i, e); };
    if (!s.unreadable.empty()) {
      AuditSegmentReport unread;
      unread.chain_valid = false;
      walks.push_back(std::move(unread));
    } else {
      walks.push_back(alone ? verify_alone(fs, s.fd.get(), s.length, s.header, audit_key, told)
                            : verify_open_segment(fs, s.fd.get(), s.length, s.header, audit_key,
                                                  follows ? next_first : std::nullopt, false, told));
    }
    const auto& walk = walks.back();
    if (!walk || !walk->chain_valid) {
      next_first.reset();
    } else if (walk->last_sequence) {
      next_first = *walk->last_sequence == std::numeric_limits<std::uint64_t>::max()
                       ? std::nullopt
                       : std::optional(*walk->last_sequence + 1);
    } else if (!follows) {
      next_first.reset();
    }
  }
  std::reverse(walks.begin(), walks.end());
  std::vector<AuditHistoryRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    const AuditSegment& s = history.segments[i];
    if (!walks[i]) return std::unexpected(std::move(walks[i].error()).in_file(kAuditLogRole, s.path));
    rows.push_back({std::move(*walks[i]), s.path, s.generation, s.unreadable});
  }
  if (rows.empty()) return rows;

  // 1. The history starts at the live segment and was listed cleanly.
  if (rows.front().generation != 0 || history.malformed) mark_invalid(rows.front());
  // 2. Neighbours are consecutive generations, linked by the seed.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    AuditHistoryRow& newer = rows[i];
    const AuditHistoryRow& older = rows[i + 1];
    if (older.generation != newer.generation + 1) {
      mark_invalid(newer);
    } else if (newer.report.chain_valid && older.report.chain_valid && newer.report.header.version == 2 &&
               older.report.header.version == 2 && newer.report.header.predecessor_seed != older.report.final_tip) {
      mark_invalid(newer);
    }
  }
  // 3. Sequences continue from the oldest segment to the newest.
  bool remembering = false;
  std::uint64_t remembered = 0;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    AuditSegmentReport& r = it->report;
    if (!r.chain_valid) {
      remembering = false;
      continue;
    }
    if (r.entries_verified == 0) continue;
    if (remembering) {
      const bool follows =
          remembered != std::numeric_limits<std::uint64_t>::max() && *r.first_sequence == remembered + 1;
      if (!follows) {
        mark_invalid(*it);
        remembering = false;
        continue;
      }
    }
    remembering = true;
    remembered = *r.last_sequence;
  }
  // 4. Every segment belongs to this database (an unreadable one is broken
  // already).
  for (AuditHistoryRow& row : rows) {
    if (row.unreadable.empty() && row.report.header.file_id != file_id) mark_invalid(row);
  }
  return rows;
}

AuditDetail decode_detail(std::uint16_t kind, std::span<const std::uint8_t> detail) {
  AuditDetail d;
  auto undecoded = [&] {
    d.kind = AuditDetail::Kind::Undecoded;
    d.bytes.assign(detail.begin(), detail.end());
    return d;
  };
  switch (kind) {
    case 1:
      if (detail.size() != 2 || detail[0] > 1 || detail[1] > 1) return undecoded();
      d.kind = AuditDetail::Kind::CipherAndKdf;
      d.cipher = detail[0] == 1;
      d.kdf = detail[1];
      return d;
    case 5:
    case 6:
    case 7: {
      if (detail.size() < 2) return undecoded();
      const std::size_t len = platform::load_le<std::uint16_t>(detail, 0);
      const auto text = detail.subspan(2);
      if (len != text.size() || !is_valid_utf8(text)) return undecoded();
      d.kind = AuditDetail::Kind::Text;
      d.text.assign(text.begin(), text.end());
      return d;
    }
    case 8:
      if (auto head = decode_chain_head(detail)) {
        d.kind = AuditDetail::Kind::Text;
        d.text = "agent audit chain of region '" + head->region + "' verified up to atom " +
                 std::to_string(head->atom_id) + " (" + std::to_string(head->checks) + " checks)";
        return d;
      }
      if (detail.size() != 4) return undecoded();
      d.kind = AuditDetail::Kind::ErrorCount;
      d.count = platform::load_le<std::uint32_t>(detail, 0);
      return d;
    default:
      if (detail.empty()) return d;
      return undecoded();
  }
}

}  // namespace roz::core::audit
