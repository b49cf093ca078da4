#include "io/file_header.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/xxhash64.h"
#include "support/fault_injecting_io.h"
#include "support/hex.h"

namespace roz::io {
namespace {

using platform::load_le;
using platform::store_le;
using test::as_bytes;

const std::array<std::uint8_t, 32> kMacKey = [] {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}();

NamedTableEntry entry(std::string_view name, std::uint64_t count, std::uint32_t root, std::uint16_t depth) {
  return {count, table_name_hash(as_bytes(name)), root, depth};
}

CommitSlot sample_slot(std::size_t tables) {
  CommitSlot s;
  s.txn_id = 0x0102030405060708;
  s.root = 11;
  s.tree_depth = 3;
  s.merkle_scheme = MerkleScheme::Merkle;
  s.entry_count = 0x1122334455;
  s.catalog_root = 12;
  s.total_pages = 90;
  s.high_water_mark = 90;
  s.pending_free_head = 13;
  s.page_tag_domain = 1;
  for (std::size_t i = 0; i < s.key_check_value.size(); ++i) s.key_check_value[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < s.merkle_root.size(); ++i) s.merkle_root[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (std::size_t i = 0; i < tables; ++i) {
    s.named_tables.push_back(entry("t" + std::to_string(i), (i + 1) * 10 | kStaleBit, 20 + i, 2));
  }
  return s;
}

// Rewrites the stored checksum of raw slot bytes so that only the field
// under test is wrong.
void fix_checksum(SlotBytes& b) { store_le<std::uint64_t>(b, 76, platform::xxh64(std::span(b).first(76), 0)); }

TEST(CommitSlot, EncodesEveryFieldAtItsOffset) {
  CommitSlot s = sample_slot(2);
  s.seal(kMacKey);
  const SlotBytes b = s.encode();
  struct Field {
    std::size_t offset, size;
    std::uint64_t value;
  };
  const Field fields[] = {
      {0, 8, 0x0102030405060708}, {8, 4, 11},  {12, 2, 3},    {14, 2, 1},     {16, 8, 0x1122334455},
      {24, 4, 12},                {28, 4, 90}, {32, 4, 90},   {36, 4, 13},    {40, 4, 1},
      {112, 2, 2},                {44, 1, 1},  {75, 1, 32},   {84, 1, 0xA0},  {111, 1, 0xA0 + 27},
      {222, 2, 0x9D3E},           {118, 8, 10 | kStaleBit}, {126, 4, 20},  {130, 2, 2},
  };
  for (const auto& f : fields) {
    std::uint64_t got = 0;
    for (std::size_t i = 0; i < f.size; ++i) got |= static_cast<std::uint64_t>(b[f.offset + i]) << (8 * i);
    EXPECT_EQ(got, f.value) << "offset " << f.offset;
  }
  EXPECT_EQ(load_le<std::uint32_t>(b, 114), table_name_hash(as_bytes("t0")));
  EXPECT_EQ(load_le<std::uint64_t>(b, 76), platform::xxh64(std::span(b).first(76), 0));
  // The tag covers the label and bytes 0..224.
  EXPECT_TRUE(std::equal(s.tag.begin(), s.tag.end(), b.begin() + 224));
  EXPECT_EQ(CommitSlot::compute_tag(kMacKey, b), s.tag);

  const CommitSlot back = CommitSlot::decode(b);
  EXPECT_EQ(back.format, SlotFormat::V1);
  EXPECT_EQ(back.encode(), b);
  EXPECT_TRUE(back.is_valid(kMacKey));
}

// Which bytes each protection covers: the checksum bytes 0..76 in both
// formats, the tag also the Merkle root and the entries in V1 only.
TEST(CommitSlot, ChecksumAndTagCoverage) {
  struct Case {
    std::size_t tables;  // 7 -> legacy
    std::size_t byte;
    bool valid;
  };
  const Case cases[] = {
      {3, 5, false},   {3, 90, false},  {3, 120, false}, {3, 230, false},
      {7, 5, false},   {7, 90, true},   {7, 120, true},  {7, 230, true},
  };
  for (const auto& c : cases) {
    CommitSlot s = sample_slot(c.tables);
    s.seal(kMacKey);
    ASSERT_EQ(s.format, c.tables == 7 ? SlotFormat::Legacy : SlotFormat::V1);
    SlotBytes b = s.encode();
    b[c.byte] ^= 0x01;
    const CommitSlot read = CommitSlot::decode(b);
    EXPECT_EQ(read.is_valid(kMacKey), c.valid) << c.tables << " tables, byte " << c.byte;
  }
  // A V1 slot under another key fails its tag only.
  CommitSlot s = sample_slot(1);
  s.seal(kMacKey);
  auto other = kMacKey;
  other[0] ^= 1;
  const CommitSlot read = CommitSlot::decode(s.encode());
  EXPECT_TRUE(read.verify_checksum());
  EXPECT_FALSE(read.verify_tag(other));
}

TEST(CommitSlot, FormatFromTableCountAndMarker) {
  // Seven entries: legacy even with the V1 marker bytes, which belong to the
  // seventh entry.
  CommitSlot seven = sample_slot(7);
  seven.seal(kMacKey);
  EXPECT_EQ(seven.format, SlotFormat::Legacy);
  EXPECT_EQ(seven.tag, SlotTag{});
  SlotBytes b = seven.encode();
  EXPECT_EQ(load_le<std::uint64_t>(b, 114 + 4), 10u);  // legacy clears the stale bit
  store_le<std::uint32_t>(b, 222, 0x00009D3E);
  const CommitSlot read7 = CommitSlot::decode(b);
  EXPECT_EQ(read7.format, SlotFormat::Legacy);
  ASSERT_EQ(read7.named_tables.size(), 7u);
  EXPECT_EQ(read7.named_tables[6].name_hash, 0x00009D3Eu);

  // Six entries seal as V1 and keep the stale bit.
  CommitSlot six = sample_slot(6);
  six.seal(kMacKey);
  EXPECT_EQ(six.format, SlotFormat::V1);
  EXPECT_TRUE(CommitSlot::decode(six.encode()).named_tables[5].stale());

  struct Case {
    std::uint16_t count;
    std::uint16_t marker;
    SlotFormat format;
  };
  const Case cases[] = {
      {8, 0, SlotFormat::Unrecognized},      {3, 0x1234, SlotFormat::Unrecognized},
      {3, 0, SlotFormat::Legacy},            {3, kV1Marker, SlotFormat::V1},
  };
  for (const auto& c : cases) {
    SlotBytes raw = sample_slot(6).encode();
    store_le<std::uint16_t>(raw, 112, c.count);
    store_le<std::uint16_t>(raw, 222, c.marker);
    fix_checksum(raw);
    const CommitSlot s = CommitSlot::decode(raw);
    EXPECT_EQ(s.format, c.format) << c.count << " " << c.marker;
    if (c.format == SlotFormat::Unrecognized) {
      EXPECT_FALSE(s.verify_checksum());
      EXPECT_FALSE(s.verify_tag(kMacKey));
      EXPECT_LE(s.named_tables.size(), 6u);
    }
  }
}

TEST(CommitSlot, UnknownMerkleSchemeIsInvalidAndReencodesAsFfff) {
  SlotBytes raw = sample_slot(0).encode();
  store_le<std::uint16_t>(raw, 14, 2);
  fix_checksum(raw);
  const CommitSlot s = CommitSlot::decode(raw);
  EXPECT_EQ(s.merkle_scheme, MerkleScheme::Unrecognized);
  EXPECT_FALSE(s.verify_checksum());
  EXPECT_FALSE(s.verify_tag(kMacKey));
  EXPECT_EQ(load_le<std::uint16_t>(s.encode(), 14), 0xFFFF);
}

TEST(CommitSlot, NamedTableLookups) {
  std::vector<NamedTableEntry> entries = {
      entry("users", 5 | kStaleBit, 40, 2),
      entry("gone", 9, 0, 0),
      entry("users", 77, 41, 1),  // a later entry with the same hash is never reached
  };
  EXPECT_EQ(CommitSlot::find_named_table(entries, as_bytes("users")), 5u);
  EXPECT_EQ(CommitSlot::find_table_root(entries, as_bytes("users")), (std::pair<std::uint32_t, std::uint16_t>{40, 2}));
  EXPECT_EQ(CommitSlot::find_named_table(entries, as_bytes("gone")), 9u);
  EXPECT_EQ(CommitSlot::find_table_root(entries, as_bytes("gone")), std::nullopt);
  EXPECT_EQ(CommitSlot::find_named_table(entries, as_bytes("absent")), std::nullopt);
}

std::array<std::uint8_t, kFileHeaderSize> sample_header_bytes() {
  FileHeader h;
  h.file_id = 0xDEADBEEFCAFEF00D;
  h.selector = kSelectorActiveSlot;
  h.slots[0] = sample_slot(1);
  h.slots[0].seal(kMacKey);
  h.slots[1] = sample_slot(2);
  h.slots[1].txn_id = 9;
  h.slots[1].seal(kMacKey);
  return h.encode();
}

TEST(FileHeader, RoundTripAndChecksInOrder) {
  const auto bytes = sample_header_bytes();
  auto h = FileHeader::decode(bytes);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->file_id, 0xDEADBEEFCAFEF00Du);
  EXPECT_EQ(h->selector, 1);
  EXPECT_EQ(h->v1_required, 1);
  EXPECT_EQ(h->slots[1].txn_id, 9u);
  EXPECT_EQ(h->encode(), bytes);
  EXPECT_EQ(load_le<std::uint32_t>(bytes, 0), 0x9D3E6A52u);
  EXPECT_EQ(load_le<std::uint16_t>(bytes, 22), 0u);

  struct Case {
    std::size_t offset;
    std::uint32_t value;
    int width;
    std::string message;
  };
  const Case cases[] = {
      {0, 0x1234, 4, "invalid magic number: expected 0x9D3E6A52, found 0x00001234"},
      {4, 2, 4, "unsupported format version: 2"},
      {8, 8192, 4, "database file is corrupted"},
      {12, 8192, 4, "database file is corrupted"},
      {16, 2, 2, "database file is corrupted"},
      {18, 0, 2, "database file is corrupted"},
  };
  for (const auto& c : cases) {
    auto b = bytes;
    if (c.width == 4) {
      store_le<std::uint32_t>(b, c.offset, c.value);
    } else {
      store_le<std::uint16_t>(b, c.offset, static_cast<std::uint16_t>(c.value));
    }
    // A bad version behind a bad magic still reports the magic.
    if (c.offset == 0) store_le<std::uint32_t>(b, 4, 7);
    const auto r = FileHeader::decode(b);
    ASSERT_FALSE(r) << c.offset;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(FileHeader, PromoteToV1WritesTheFlagOnlyWhenBothSlotsAreAuthentic) {
  using test::FaultInjectingIo;
  auto with_flag = [](std::uint8_t flag, bool legacy_slot1) {
    auto b = sample_header_bytes();
    b[kV1RequiredOffset] = flag;
    if (legacy_slot1) {
      auto h = *FileHeader::decode(b);
      h.slots[1] = sample_slot(7);
      h.slots[1].seal(kMacKey);
      b = h.encode();
    }
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };

  FaultInjectingIo already(with_flag(1, false));
  EXPECT_EQ(FileHeader::promote_to_v1(already, kMacKey), true);
  EXPECT_EQ(already.writes(), 0u);

  FaultInjectingIo legacy(with_flag(0, true));
  EXPECT_EQ(FileHeader::promote_to_v1(legacy, kMacKey), false);
  EXPECT_EQ(legacy.writes(), 0u);

  auto wrong_key = kMacKey;
  wrong_key[5] ^= 1;
  FaultInjectingIo forged(with_flag(0, false));
  EXPECT_EQ(FileHeader::promote_to_v1(forged, wrong_key), false);

  FaultInjectingIo upgradable(with_flag(0x04, false));
  EXPECT_EQ(FileHeader::promote_to_v1(upgradable, kMacKey), true);
  EXPECT_EQ(upgradable.writes(), 1u);
  EXPECT_EQ(upgradable.syncs(), 1u);
  EXPECT_EQ(upgradable.durable_image()[kV1RequiredOffset], 0x05);

  // A failed sync is reported; the byte may already be in place.
  FaultInjectingIo failing(with_flag(0, false));
  failing.arm({FaultInjectingIo::Op::Sync, FaultInjectingIo::Effect::Fail, 1});
  EXPECT_FALSE(FileHeader::promote_to_v1(failing, kMacKey));

  FaultInjectingIo garbage(std::vector<std::uint8_t>(512, 0));
  EXPECT_TRUE(FileHeader::promote_to_v1(garbage, kMacKey).error().is<StorageError::InvalidMagic>());
}

}  // namespace
}  // namespace roz::io
