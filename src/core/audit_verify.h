// Verification of the audit log: the MAC chain of one segment, every
// generation of a log with the links between them, and the decoded form of
// entry details for display.
//
// A segment verifies when every entry from the first on carries a MAC that
// follows from the previous one (or from the segment's starting value) and
// a sequence one past the previous entry's. The first break is reported by
// the sequence number at which it happens: the place of the first entry
// whose check fails (the first sequence plus the entries verified before
// it), never the number that entry carries, which its failed check leaves
// unproven. When the segment's very first entry fails, its place is
// counted back from the next entry that verifies from it, else it is the
// sequence the generation before leads to, else 1. Only an entry cut short
// at the end is not a break (a torn last append looks like that); other
// damage is, a complete entry that fails its checks (a bad kind) included.
// Bytes that are not an entry, between entries or at the end, are a break
// at their place (the number of the entry after them), reported once: the
// entries after them, whose chain they do not touch, are verified on and
// counted, up to a later break of the chain.
//
// A generation whose header cannot be read is a broken row of the history
// (with what is wrong with it), not a failure of the whole verification.
//
// Across generations the history also checks that the generations are
// 0, 1, 2, ... without gaps, that a version-2 segment's seed is the last MAC
// of the segment it succeeded, that sequences continue from one segment to
// the next, and that every header names this database. Header entry counts
// are reported as stored: nothing authenticates them.
//
// A live segment with no generation 1 beside it must be the first segment
// of its log, since retention keeps at least one generation once a
// rotation has run: a seed in its header means the segment it followed is
// gone (a break), and without one its first entry must carry sequence 1,
// so that a log cut before the end of its first entry, and numbered on by
// the next open, does not pass for a shorter whole one.
//
// The live segment's verification is its row of the history's, so that it
// gives the answer the whole history gives for it.
//
// Verification refuses to run while a rotation or an upgrade awaits
// recovery, since it would see files in the middle of being moved.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/audit_segment.h"

namespace roz::core {

struct AuditSegmentReport {
  std::optional<std::uint64_t> chain_break_at;
  std::uint64_t entries_verified = 0;
  std::uint64_t header_entry_count = 0;
  bool chain_valid = true;
  std::optional<std::uint64_t> first_sequence;
  std::optional<std::uint64_t> last_sequence;
  audit::AuditHeader header;
  audit::Tip final_tip{};
};

// One generation of a log, opened for reading. `unreadable`: why its
// header cannot be read (too short, not this format), empty when it can.
struct AuditSegment {
  std::string path;
  std::uint32_t generation = 0;
  audit::AuditHeader header;
  platform::UniqueFd fd;
  std::uint64_t length = 0;
  std::string unreadable;
};

struct AuditHistory {
  std::vector<AuditSegment> segments;  // by generation, ascending
  bool malformed = false;
};

struct AuditHistoryRow {
  AuditSegmentReport report;
  std::string path;
  std::uint32_t generation = 0;
  std::string unreadable;  // as the segment's; its row is broken then
};

// An entry detail decoded for display.
struct AuditDetail {
  enum class Kind : std::uint8_t { None, CipherAndKdf, Text, ErrorCount, Undecoded };
  Kind kind = Kind::None;
  bool cipher = false;              // CipherAndKdf
  std::uint8_t kdf = 0;             // CipherAndKdf
  std::string text;                 // Text
  std::uint32_t count = 0;          // ErrorCount
  std::vector<std::uint8_t> bytes;  // Undecoded
};

namespace audit {

// Fails while the rotation work directory or the upgrade image exists.
std::expected<void, io::StorageError> refuse_pending_recovery(FileSystem& fs, const std::string& live);

// Called with every entry a walk verifies, in file order.
using VerifiedEntry = std::function<void(const AuditEntry&)>;

// `alone`: the segment is a live one with no generation 1 beside it.
std::expected<AuditSegmentReport, io::StorageError> verify_segment(FileSystem& fs, const std::string& path,
                                                                   crypto::KeyView audit_key, bool alone = false);
// `expected_first`: the sequence the segment's first entry should carry,
// when the caller knows it (the history does, from the generation before);
// it names a break at that first entry that nothing in the segment can
// place, in place of 1. `starts_log`: the segment is its log's first, so
// its first entry must carry sequence 1, else the chain breaks at 1.
std::expected<AuditSegmentReport, io::StorageError> verify_open_segment(
    FileSystem& fs, int fd, std::uint64_t length, const AuditHeader& header, crypto::KeyView audit_key,
    std::optional<std::uint64_t> expected_first = std::nullopt, bool starts_log = false,
    const VerifiedEntry& on_verified = {});

std::expected<AuditHistory, io::StorageError> open_history(FileSystem& fs, const std::string& database_path);
// The same, for the log whose live segment is at `live`.
std::expected<AuditHistory, io::StorageError> open_log_history(FileSystem& fs, const std::string& live);
// `on_verified`: told of every entry the walks verify, oldest segment
// first, with the segment's index in `history`.
std::expected<std::vector<AuditHistoryRow>, io::StorageError> verify_history(
    FileSystem& fs, const AuditHistory& history, crypto::KeyView audit_key, std::uint64_t file_id,
    const std::function<void(std::size_t, const AuditEntry&)>& on_verified = {});

AuditDetail decode_detail(std::uint16_t kind, std::span<const std::uint8_t> detail);

}  // namespace audit
}  // namespace roz::core
