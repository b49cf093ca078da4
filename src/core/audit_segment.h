// The audit log on disk: its files, the 64-byte segment header, the entry
// format with its MAC chain, and the primitives every reader and writer of
// the log shares (reading one entry, searching for the next entry tag,
// listing the generations, creating a segment).
//
// Files, all named by appending to the database path:
//   live segment          <db>.kestrix-audit            (generation 0)
//   retained generation n <live>.<n>, n >= 1, 1 newest
//   rotation work dir     <live>.rotation-work
//   upgrade image         <live>.upgrade
//
// Segment header (little-endian): magic 0x41554454 | version 1 or 2 |
// file_id u64 | created_ns u64 | entry_count u64 (rewritten after every
// append, not authenticated) | predecessor_seed[32] (version 2: where this
// segment's chain starts; version 1: zeros, unused).
//
// Entry: tag 0x454E5452 | length u32 = 56 + detail_len | timestamp_ns u64 |
// sequence u64 | kind u16 (1..8) | detail_len u16 | detail | mac[32].
// mac = HMAC-SHA256(audit key, tip || bytes from `length` through the end
// of `detail`), where tip is the previous entry's mac, or the segment's
// starting value (the seed for version 2, zeros for version 1). The tag
// word is not covered. Sequences run on across segments.
//
// Reading never verifies MACs; it only decides whether the bytes at an
// offset can be a complete, well-formed entry. Damage is "no entry", never
// an error; only an I/O failure other than reaching the end is.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "crypto/subkeys.h"
#include "io/storage_error.h"

namespace roz::core {

// The audit event kinds and their display names.
enum class AuditEvent : std::uint16_t {
  DatabaseCreated = 1,
  DatabaseOpened = 2,
  DatabaseClosed = 3,
  PassphraseChanged = 4,
  KeyBackupExported = 5,
  BackupCreated = 6,
  CompactionPerformed = 7,
  IntegrityCheckPerformed = 8,
};

std::string_view audit_event_name(AuditEvent event);

// An `Io` error of kind invalid data with the given text.
io::StorageError invalid_data(std::string text);

namespace audit {

// The text of an error inside a combined message: an I/O error prints as
// its own text, without the "I/O error: " of the storage error.
std::string error_text(const io::StorageError& e);

inline constexpr std::uint32_t kSegmentMagic = 0x41554454;
inline constexpr std::uint32_t kEntryTag = 0x454E5452;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::uint32_t kEntryLengthBase = 56;  // `length` of an entry with no detail
inline constexpr std::size_t kEntryOverhead = 60;      // bytes of an entry beyond its detail
inline constexpr std::size_t kMaxDetail = 65535;
inline constexpr std::size_t kScanChunk = 8192;
inline constexpr const char* kLogSuffix = ".kestrix-audit";

using Tip = std::array<std::uint8_t, 32>;
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

struct AuditHeader {
  std::uint32_t magic = kSegmentMagic;
  std::uint32_t version = 2;
  std::uint64_t file_id = 0;
  std::uint64_t created_ns = 0;
  std::uint64_t entry_count = 0;
  Tip predecessor_seed{};

  HeaderBytes encode() const;
  static AuditHeader decode(std::span<const std::uint8_t, kHeaderSize> bytes);
  // Where the segment's chain starts.
  Tip chain_start() const { return version == 2 ? predecessor_seed : Tip{}; }
  // A version-2 segment with a seed was started by a rotation: an older
  // segment came before it. Without a seed (version 1, or a header
  // upgraded from it) the header does not say.
  bool follows_predecessor() const { return version == 2 && predecessor_seed != Tip{}; }
};

struct AuditEntry {
  // The bytes from `length` through the end of `detail`: what the MAC covers.
  std::vector<std::uint8_t> mac_input;
  Tip mac{};
  std::uint64_t end_offset = 0;

  std::uint32_t length() const;
  std::uint64_t timestamp_ns() const;
  std::uint64_t sequence() const;
  std::uint16_t kind() const;
  std::span<const std::uint8_t> detail() const;
};

// Nanoseconds since the Unix epoch, 0 for a clock before it.
std::uint64_t now_ns();

// The MAC input of a new entry.
std::vector<std::uint8_t> entry_mac_input(std::uint64_t timestamp_ns, std::uint64_t sequence, AuditEvent kind,
                                          std::span<const std::uint8_t> detail);
Tip entry_mac(crypto::KeyView audit_key, const Tip& tip, std::span<const std::uint8_t> mac_input);
// Constant-time comparison of the recomputed MAC with the stored one.
bool verify_entry_mac(crypto::KeyView audit_key, const Tip& tip, std::span<const std::uint8_t> mac_input,
                      const Tip& stored);

// Paths.
std::string log_path(const std::string& database_path);
std::string generation_path(const std::string& live, std::uint32_t generation);
std::string work_dir_path(const std::string& live);
std::string staging_path(const std::string& live, std::uint32_t generation);
std::string upgrade_image_path(const std::string& live);

// The entry at `offset` of a segment `length` bytes long, or none.
std::expected<std::optional<AuditEntry>, io::StorageError> read_entry(FileSystem& fs, int fd, std::uint64_t offset,
                                                                      std::uint64_t length);
// The position of the next entry tag at or after `start`, or none.
std::expected<std::optional<std::uint64_t>, io::StorageError> find_next_tag(FileSystem& fs, int fd, std::uint64_t start,
                                                                            std::uint64_t length);

// Reads the header at offset 0 and checks magic and version
// (InvalidMagic, UnsupportedVersion); file_id is the caller's to check.
std::expected<AuditHeader, io::StorageError> read_header(FileSystem& fs, int fd);

struct Generation {
  std::string path;
  std::uint32_t number = 0;
};

struct GenerationListing {
  std::vector<Generation> generations;  // ascending
  bool malformed = false;

  // 0, 1, 2, ... without gaps; an empty listing is not contiguous.
  bool contiguous() const;
  bool has_retained() const;
};

// Generation 0 is the live file when it exists; generation n a regular
// file named "<live>.<n>" with n >= 1 in canonical decimal. Other digit
// suffixes ("03", "0", too large, not regular) set `malformed`; suffixes
// that are not all digits are ignored.
std::expected<GenerationListing, io::StorageError> list_generations(FileSystem& fs, const std::string& live);

// Creates a segment holding only `header`: create-new, write, flush, flush
// the directory. On failure the file is removed again. The descriptor is
// open for reading and writing.
std::expected<platform::UniqueFd, io::StorageError> create_segment(FileSystem& fs, const std::string& path,
                                                                   const AuditHeader& header);

// Removes `path` if it exists, after checking that it is a regular file.
std::expected<void, io::StorageError> remove_regular_if_present(FileSystem& fs, const std::string& path);
// Fails unless `path` is a regular file (opening it, not following links).
std::expected<void, io::StorageError> require_regular(FileSystem& fs, const std::string& path);

}  // namespace audit
}  // namespace roz::core
