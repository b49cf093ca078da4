#include "io/file_header.h"

#include <algorithm>

#include "io/labels.h"
#include "platform/bytes.h"
#include "platform/constant_time.h"
#include "platform/hmac_sha256.h"
#include "platform/xxhash64.h"

namespace roz::io {
namespace {

using platform::load_le;
using platform::store_le;

constexpr std::size_t kChecksumOffset = 76;
constexpr std::size_t kChecksumCovered = 76;
constexpr std::size_t kMerkleRootOffset = 84;
constexpr std::size_t kTableCountOffset = 112;
constexpr std::size_t kEntriesOffset = 114;
constexpr std::size_t kEntrySize = 18;
constexpr std::size_t kMarkerOffset = 222;
constexpr std::size_t kTagOffset = 224;
constexpr std::size_t kTagCovered = 224;
constexpr std::uint16_t kUnrecognizedSchemeCode = 0xFFFF;

std::uint64_t slot_checksum(std::span<const std::uint8_t> encoded) {
  return platform::xxh64(encoded.first(kChecksumCovered), 0);
}

std::uint16_t scheme_code(MerkleScheme s) {
  switch (s) {
    case MerkleScheme::None: return 0;
    case MerkleScheme::Merkle: return 1;
    case MerkleScheme::Unrecognized: return kUnrecognizedSchemeCode;
  }
  return kUnrecognizedSchemeCode;
}

// The format checks shared by decode and promote_to_v1, in their order.
std::expected<void, StorageError> check_format(std::span<const std::uint8_t, kFileHeaderSize> b) {
  const auto magic = load_le<std::uint32_t>(b, 0);
  if (magic != kHeaderMagic) return std::unexpected(StorageError::InvalidMagic{kHeaderMagic, magic});
  const auto version = load_le<std::uint32_t>(b, 4);
  if (version != kHeaderVersion) return std::unexpected(StorageError::UnsupportedVersion{version});
  if (load_le<std::uint32_t>(b, 8) != kFrameSize || load_le<std::uint32_t>(b, 12) != kPageBodySize ||
      load_le<std::uint16_t>(b, 16) != 1 || load_le<std::uint16_t>(b, 18) != 1) {
    return std::unexpected(StorageError::DatabaseCorrupted{});
  }
  return {};
}

}  // namespace

std::uint32_t table_name_hash(std::span<const std::uint8_t> name) {
  return static_cast<std::uint32_t>(platform::xxh64(name, kTableNameHashSeed));
}

CommitSlot CommitSlot::decode(std::span<const std::uint8_t, kCommitSlotSize> b) {
  CommitSlot s;
  const std::uint16_t count = load_le<std::uint16_t>(b, kTableCountOffset);
  std::size_t entries = 0;
  if (count > kMaxLegacyTables) {
    s.format = SlotFormat::Unrecognized;
    entries = kMaxV1Tables;
  } else if (count == kMaxLegacyTables) {
    // The seventh entry occupies the marker and tag bytes.
    s.format = SlotFormat::Legacy;
    entries = kMaxLegacyTables;
  } else {
    const std::uint16_t marker = load_le<std::uint16_t>(b, kMarkerOffset);
    s.format = marker == 0 ? SlotFormat::Legacy : marker == kV1Marker ? SlotFormat::V1 : SlotFormat::Unrecognized;
    entries = count;
  }
  entries = std::min<std::size_t>(entries, count);
  if (s.format == SlotFormat::V1) std::copy_n(b.begin() + kTagOffset, s.tag.size(), s.tag.begin());
  s.named_tables.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = kEntriesOffset + i * kEntrySize;
    s.named_tables.push_back(NamedTableEntry{load_le<std::uint64_t>(b, at + 4), load_le<std::uint32_t>(b, at),
                                             load_le<std::uint32_t>(b, at + 12), load_le<std::uint16_t>(b, at + 16)});
  }
  const std::uint16_t scheme = load_le<std::uint16_t>(b, 14);
  s.merkle_scheme = scheme == 0 ? MerkleScheme::None : scheme == 1 ? MerkleScheme::Merkle : MerkleScheme::Unrecognized;
  s.txn_id = load_le<std::uint64_t>(b, 0);
  s.root = load_le<std::uint32_t>(b, 8);
  s.tree_depth = load_le<std::uint16_t>(b, 12);
  s.entry_count = load_le<std::uint64_t>(b, 16);
  s.catalog_root = load_le<std::uint32_t>(b, 24);
  s.total_pages = load_le<std::uint32_t>(b, 28);
  s.high_water_mark = load_le<std::uint32_t>(b, 32);
  s.pending_free_head = load_le<std::uint32_t>(b, 36);
  s.page_tag_domain = load_le<std::uint32_t>(b, 40);
  std::copy_n(b.begin() + 44, s.key_check_value.size(), s.key_check_value.begin());
  s.checksum = load_le<std::uint64_t>(b, kChecksumOffset);
  std::copy_n(b.begin() + kMerkleRootOffset, s.merkle_root.size(), s.merkle_root.begin());
  return s;
}

SlotBytes CommitSlot::encode() const {
  SlotBytes b{};
  store_le<std::uint64_t>(b, 0, txn_id);
  store_le<std::uint32_t>(b, 8, root);
  store_le<std::uint16_t>(b, 12, tree_depth);
  store_le<std::uint16_t>(b, 14, scheme_code(merkle_scheme));
  store_le<std::uint64_t>(b, 16, entry_count);
  store_le<std::uint32_t>(b, 24, catalog_root);
  store_le<std::uint32_t>(b, 28, total_pages);
  store_le<std::uint32_t>(b, 32, high_water_mark);
  store_le<std::uint32_t>(b, 36, pending_free_head);
  store_le<std::uint32_t>(b, 40, page_tag_domain);
  std::copy(key_check_value.begin(), key_check_value.end(), b.begin() + 44);
  store_le<std::uint64_t>(b, kChecksumOffset, slot_checksum(b));
  std::copy(merkle_root.begin(), merkle_root.end(), b.begin() + kMerkleRootOffset);

  // Only V1 slots may carry the stale bit; the other formats clear it.
  const std::size_t limit = format == SlotFormat::Legacy ? kMaxLegacyTables : kMaxV1Tables;
  const std::size_t n = std::min(named_tables.size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    const NamedTableEntry& e = named_tables[i];
    const std::size_t at = kEntriesOffset + i * kEntrySize;
    store_le<std::uint32_t>(b, at, e.name_hash);
    store_le<std::uint64_t>(b, at + 4, format == SlotFormat::V1 ? e.entry_count : e.count());
    store_le<std::uint32_t>(b, at + 12, e.root);
    store_le<std::uint16_t>(b, at + 16, e.depth);
  }
  store_le<std::uint16_t>(b, kTableCountOffset, static_cast<std::uint16_t>(n));
  if (format == SlotFormat::V1) {
    store_le<std::uint16_t>(b, kMarkerOffset, kV1Marker);
    std::copy(tag.begin(), tag.end(), b.begin() + kTagOffset);
  }
  return b;
}

bool CommitSlot::verify_checksum() const {
  if (format == SlotFormat::Unrecognized || merkle_scheme == MerkleScheme::Unrecognized) return false;
  return slot_checksum(encode()) == checksum;
}

SlotTag CommitSlot::compute_tag(MacKeyView mac_key, std::span<const std::uint8_t, kCommitSlotSize> encoded) {
  platform::HmacSha256 mac(mac_key);
  return compute_tag(mac, encoded);
}

SlotTag CommitSlot::compute_tag(platform::HmacSha256& mac, std::span<const std::uint8_t, kCommitSlotSize> encoded) {
  mac.restart();
  mac.update(labels::bytes(labels::kCommitSlotTag));
  mac.update(encoded.first(kTagCovered));
  const auto full = mac.finalize();
  SlotTag t;
  std::copy_n(full.begin(), t.size(), t.begin());
  return t;
}

bool CommitSlot::verify_tag(MacKeyView mac_key) const {
  if (format == SlotFormat::Unrecognized || merkle_scheme == MerkleScheme::Unrecognized) return false;
  if (format == SlotFormat::Legacy) return true;
  const SlotTag expected = compute_tag(mac_key, encode());
  return platform::constant_time_equal(expected, tag);
}

void CommitSlot::seal(MacKeyView mac_key) {
  platform::HmacSha256 mac(mac_key);
  seal(mac);
}

void CommitSlot::seal(platform::HmacSha256& keyed) {
  if (named_tables.size() > kMaxV1Tables) {
    format = SlotFormat::Legacy;
    tag = {};
    return;
  }
  format = SlotFormat::V1;
  tag = compute_tag(keyed, encode());
}

std::optional<std::uint64_t> CommitSlot::find_named_table(std::span<const NamedTableEntry> entries,
                                                          std::span<const std::uint8_t> name) {
  const std::uint32_t h = table_name_hash(name);
  for (const auto& e : entries) {
    if (e.name_hash == h) return e.count();
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> CommitSlot::find_table_root(
    std::span<const NamedTableEntry> entries, std::span<const std::uint8_t> name) {
  const std::uint32_t h = table_name_hash(name);
  for (const auto& e : entries) {
    if (e.name_hash != h) continue;
    if (e.root == 0 && e.depth == 0) return std::nullopt;
    return std::pair{e.root, e.depth};
  }
  return std::nullopt;
}

std::expected<FileHeader, StorageError> FileHeader::decode(std::span<const std::uint8_t, kFileHeaderSize> b) {
  if (auto ok = check_format(b); !ok) return std::unexpected(ok.error());
  FileHeader h;
  h.magic = load_le<std::uint32_t>(b, 0);
  h.version = load_le<std::uint32_t>(b, 4);
  h.frame_size = load_le<std::uint32_t>(b, 8);
  h.body_size = load_le<std::uint32_t>(b, 12);
  h.format_word_a = load_le<std::uint16_t>(b, 16);
  h.format_word_b = load_le<std::uint16_t>(b, 18);
  h.selector = b[kSelectorOffset];
  h.v1_required = b[kV1RequiredOffset];
  h.file_id = load_le<std::uint64_t>(b, 24);
  for (int i = 0; i < 2; ++i) h.slots[i] = CommitSlot::decode(b.subspan(kSlotOffsets[i]).first<kCommitSlotSize>());
  return h;
}

std::array<std::uint8_t, kFileHeaderSize> FileHeader::encode() const {
  std::array<std::uint8_t, kFileHeaderSize> b{};
  store_le<std::uint32_t>(b, 0, magic);
  store_le<std::uint32_t>(b, 4, version);
  store_le<std::uint32_t>(b, 8, frame_size);
  store_le<std::uint32_t>(b, 12, body_size);
  store_le<std::uint16_t>(b, 16, format_word_a);
  store_le<std::uint16_t>(b, 18, format_word_b);
  b[kSelectorOffset] = selector;
  b[kV1RequiredOffset] = v1_required;
  store_le<std::uint64_t>(b, 24, file_id);
  for (int i = 0; i < 2; ++i) {
    const SlotBytes s = slots[i].encode();
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(kSlotOffsets[i]));
  }
  return b;
}

std::expected<bool, StorageError> FileHeader::promote_to_v1(StorageIo& io, MacKeyView mac_key) {
  std::array<std::uint8_t, kFileHeaderSize> b{};
  if (auto read = io.read_at(0, b); !read) return std::unexpected(read.error());
  auto header = decode(b);
  if (!header) return std::unexpected(header.error());
  if ((header->v1_required & 1) != 0) return true;
  for (const CommitSlot& s : header->slots) {
    if (s.format != SlotFormat::V1 || !s.is_valid(mac_key)) return false;
  }
  const std::uint8_t flag = static_cast<std::uint8_t>(header->v1_required | 1);
  if (auto written = io.write_at(kV1RequiredOffset, std::span(&flag, 1)); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = io.sync(); !synced) return std::unexpected(synced.error());
  return true;
}

}  // namespace roz::io
