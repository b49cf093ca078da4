// The 512-byte file header and its two 240-byte commit slots.
//
// The header names the format (magic, version, frame and body sizes, two
// format words), binds the file to its key file (file_id), and holds two
// commit slots; bit 0 of `selector` says which slot is committed, bit 1 that
// a commit is in progress. A commit writes the new state into the other slot
// and then flips the selector, so a crash leaves one intact slot.
//
// A commit slot is the root record of one committed state. A legacy slot is
// protected by an XXH64 checksum over bytes 0..76 only; a V1 slot also
// carries a 16-byte truncated HMAC-SHA256 tag under mac_key over the
// slot-tag label and bytes 0..224, covering the Merkle root and the
// named-table entries too. `seal` is the only way a writer picks the format:
// up to 6 named tables give V1, 7 fall back to legacy. Decoding never fails;
// damage shows as an Unrecognized format or scheme or a failed check.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "io/ids.h"
#include "io/storage_error.h"
#include "io/storage_io.h"
#include "platform/hmac_sha256.h"

namespace roz::io {

inline constexpr std::uint32_t kHeaderMagic = 0x9D3E6A52;
inline constexpr std::uint32_t kHeaderVersion = 1;
inline constexpr std::size_t kCommitSlotSize = 240;
inline constexpr std::size_t kSlotOffsets[2] = {32, 272};
inline constexpr std::size_t kSelectorOffset = 20;
inline constexpr std::size_t kV1RequiredOffset = 21;
inline constexpr std::uint8_t kSelectorActiveSlot = 0x01;
inline constexpr std::uint8_t kSelectorCommitInProgress = 0x02;
inline constexpr std::size_t kMaxLegacyTables = 7;
inline constexpr std::size_t kMaxV1Tables = 6;
inline constexpr std::uint16_t kV1Marker = 0x9D3E;
inline constexpr std::uint64_t kStaleBit = std::uint64_t{1} << 63;
inline constexpr std::uint32_t kTableNameHashSeed = 0x7461626C;

using MacKeyView = std::span<const std::uint8_t, 32>;
using SlotBytes = std::array<std::uint8_t, kCommitSlotSize>;
using SlotTag = std::array<std::uint8_t, 16>;
using MerkleRoot = std::array<std::uint8_t, 28>;

enum class SlotFormat : std::uint8_t { Legacy = 0, V1 = 1, Unrecognized = 2 };
enum class MerkleScheme : std::uint8_t { None = 0, Merkle = 1, Unrecognized = 2 };

// Low 32 bits of XXH64 of the name with seed 0x7461626C.
std::uint32_t table_name_hash(std::span<const std::uint8_t> name);

struct NamedTableEntry {
  std::uint64_t entry_count = 0;  // bit 63: stale
  std::uint32_t name_hash = 0;
  std::uint32_t root = 0;
  std::uint16_t depth = 0;

  bool stale() const { return (entry_count & kStaleBit) != 0; }
  std::uint64_t count() const { return entry_count & ~kStaleBit; }
  friend bool operator==(const NamedTableEntry&, const NamedTableEntry&) = default;
};

struct CommitSlot {
  std::vector<NamedTableEntry> named_tables;
  std::uint64_t txn_id = 0;
  std::uint64_t entry_count = 0;
  std::array<std::uint8_t, 32> key_check_value{};
  std::uint64_t checksum = 0;  // as read from the file
  SlotTag tag{};
  std::uint32_t root = 0;
  std::uint32_t catalog_root = kInvalidPageId;
  std::uint32_t total_pages = 0;
  std::uint32_t high_water_mark = 0;
  std::uint32_t pending_free_head = kInvalidPageId;
  std::uint32_t page_tag_domain = 0;
  MerkleRoot merkle_root{};
  std::uint16_t tree_depth = 0;
  MerkleScheme merkle_scheme = MerkleScheme::None;
  SlotFormat format = SlotFormat::Legacy;

  static CommitSlot decode(std::span<const std::uint8_t, kCommitSlotSize> bytes);
  // With a freshly computed checksum (the in-memory one is not used).
  SlotBytes encode() const;
  bool verify_checksum() const;
  static SlotTag compute_tag(MacKeyView mac_key, std::span<const std::uint8_t, kCommitSlotSize> encoded);
  // The same tag from an HMAC state keyed with mac_key (restarted here), so
  // that a writer sealing slot after slot pays the key schedule once.
  static SlotTag compute_tag(platform::HmacSha256& keyed, std::span<const std::uint8_t, kCommitSlotSize> encoded);
  // True for a legacy slot; false for an unrecognized format or scheme.
  bool verify_tag(MacKeyView mac_key) const;
  // Recognized format and scheme, checksum, and (V1) tag.
  bool is_valid(MacKeyView mac_key) const { return verify_checksum() && verify_tag(mac_key); }
  void seal(MacKeyView mac_key);
  void seal(platform::HmacSha256& keyed);

  // Entry count (stale bit cleared) of the first entry with the name's hash.
  static std::optional<std::uint64_t> find_named_table(std::span<const NamedTableEntry> entries,
                                                       std::span<const std::uint8_t> name);
  // (root, depth) of the first entry with the name's hash; an entry with
  // root 0 and depth 0 records no tree and ends the search.
  static std::optional<std::pair<std::uint32_t, std::uint16_t>> find_table_root(
      std::span<const NamedTableEntry> entries, std::span<const std::uint8_t> name);
};

struct FileHeader {
  CommitSlot slots[2];
  std::uint64_t file_id = 0;
  std::uint32_t magic = kHeaderMagic;
  std::uint32_t version = kHeaderVersion;
  std::uint32_t frame_size = kFrameSize;
  std::uint32_t body_size = kPageBodySize;
  std::uint16_t format_word_a = 1;
  std::uint16_t format_word_b = 1;
  std::uint8_t selector = 0;
  std::uint8_t v1_required = 1;

  // InvalidMagic, UnsupportedVersion, then DatabaseCorrupted for the sizes
  // and format words; slots are decoded but not checked.
  static std::expected<FileHeader, StorageError> decode(std::span<const std::uint8_t, kFileHeaderSize> bytes);
  std::array<std::uint8_t, kFileHeaderSize> encode() const;

  // Sets the file's V1-required flag once both slots are authentic V1
  // slots: true when the file is (now) V1-required, false when a slot is
  // not, with nothing written. The flag byte is written and synced.
  static std::expected<bool, StorageError> promote_to_v1(StorageIo& io, MacKeyView mac_key);
};

}  // namespace roz::io
