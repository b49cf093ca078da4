// Sync patches: round trips in both modes, and the decoder and validator
// refusing each malformed shape with the exact text, at the size limits.
#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "sync/patch.h"

namespace roz::sync {
namespace {

ByteString header(std::uint32_t count, std::uint8_t flags = 0, std::uint8_t version = 2) {
  ByteString out{0x43, 0x4E, 0x59, 0x53, version, flags, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0};
  platform::store_le<std::uint32_t>(out, 14, count);
  return out;
}
ByteString plain_entry(std::size_t key_len, std::size_t value_len, std::uint8_t kind = 0) {
  ByteString out{std::uint8_t(key_len), std::uint8_t(key_len >> 8), 0, 0, 0, 0, kind};
  platform::store_le<std::uint32_t>(out, 2, static_cast<std::uint32_t>(value_len));
  out.resize(7 + key_len + value_len, 'v');
  return out;
}
ByteString crdt_value(std::uint8_t kind, CrdtStamp s, std::size_t data = 0) {
  ByteString v(24 + data, 'd');
  v[0] = kind, v[1] = v[2] = v[3] = 0;
  platform::store_be<std::uint64_t>(v, 4, static_cast<std::uint64_t>(s.time));
  platform::store_be<std::uint32_t>(v, 12, static_cast<std::uint32_t>(s.counter));
  platform::store_be<std::uint64_t>(v, 16, s.node_id);
  return v;
}
std::string decoded(ByteString bytes) {
  auto p = decode_sync_patch(bytes);
  return p ? "ok" : p.error().message();
}
ByteString join(std::initializer_list<ByteString> parts) {
  ByteString out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SyncPatch, RoundTripsInBothModes) {
  const CrdtStamp s{-5, -1, 0xFFFFFFFFFFFFFFFF};
  SyncPatch plain{{PatchEntry{PatchEntryKind::Put, {'a'}, {}, std::nullopt},
                   PatchEntry{PatchEntryKind::Tombstone, {}, {}, std::nullopt}},
                  0x0102030405060708, false};
  SyncPatch crdt{{PatchEntry{PatchEntryKind::Put, {'k'}, crdt_value(0, s, 3), s},
                  PatchEntry{PatchEntryKind::Tombstone, {'t'}, crdt_value(1, s), s}},
                 7, true};
  for (const SyncPatch& p : {plain, crdt, SyncPatch{}}) {
    auto bytes = encode_for_sending(p);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->size(), p.encoded_len());
    auto back = decode_sync_patch(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->entries, p.entries);
    EXPECT_EQ(back->node_id, p.node_id);
    EXPECT_EQ(back->crdt, p.crdt);
  }
  // The node id is big-endian after the little-endian magic.
  auto bytes = encode_for_sending(plain);
  EXPECT_EQ(ByteString(bytes->begin(), bytes->begin() + 7), (ByteString{0x43, 0x4E, 0x59, 0x53, 2, 0, 1}));
}

TEST(SyncPatch, DecoderRefusesMalformedPatches) {
  ByteString wrong_magic = header(0);
  wrong_magic[0] = 0x53, wrong_magic[1] = 0x59, wrong_magic[2] = 0x4E, wrong_magic[3] = 0x43;
  ByteString too_large(67108860, 0);
  const ByteString one = join({header(1), plain_entry(1, 1)});
  struct Case {
    ByteString bytes;
    const char* text;
  } cases[] = {
      {header(0), "ok"},
      {header(0, 1), "ok"},
      {ByteString(17, 0), "patch data truncated: expected at least 18 bytes, got 17"},
      {too_large, "serialized patch is 67108860 bytes, sync payload limit is 67108859"},
      {wrong_magic, "invalid patch magic: expected 0x53594e43, got 0x434e5953"},
      {header(0, 2), "unsupported patch flags: 0x02"},
      {header(0, 0, 1), "unsupported patch version: 1"},
      {join({header(2), ByteString(7, 0)}), "invalid patch entry count 2: maximum is 1"},
      {join({header(1500000), ByteString(1500000 * 7, 0)}), "invalid patch entry count 1500000: maximum is 1000000"},
      {join({header(3), plain_entry(2048, 0), plain_entry(0, 0), plain_entry(2049, 0)}),
       "invalid patch entry 2: key is 2049 bytes, maximum is 2048"},
      {join({header(1), plain_entry(0, 0, 2)}), "invalid entry kind: 2"},
      {join({one, {0}}), "patch has 28 bytes, but entries end at 27"},
      {join({header(1), plain_entry(0, 1, 1)}), "invalid patch entry 0: physical tombstone carries a value"},
      {join({header(1), ByteString{0, 0, 5, 0, 0, 0, 0}}), "patch data truncated: expected at least 30 bytes, got 25"},
      {join({header(1, 1), ByteString(27, 0)}), "invalid CRDT patch entry 0: CRDT value too short: expected at least 24 bytes, got 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.bytes), c.text);
  // A value at the sync limit passes, one byte more does not.
  EXPECT_EQ(decoded(join({header(1), plain_entry(0, SYNC_VALUE_LIMIT)})), "ok");
  EXPECT_EQ(decoded(join({header(1), plain_entry(0, SYNC_VALUE_LIMIT + 1)})),
            "invalid patch entry 0: value is 67106767 bytes, sync limit is 67106766");
}

TEST(SyncPatch, ValidationRules) {
  const CrdtStamp s{1, 2, 3};
  auto plain = [](PatchEntry e) { return SyncPatch{{std::move(e)}, 0, false}; };
  auto crdt = [](PatchEntry e) { return SyncPatch{{std::move(e)}, 0, true}; };
  ByteString padded = crdt_value(0, s);
  padded[2] = 1;
  struct Case {
    SyncPatch patch;
    const char* text;
  } cases[] = {
      {plain({PatchEntryKind::Put, {}, {}, std::nullopt}), "ok"},
      {plain({PatchEntryKind::Put, {}, ByteString(SYNC_VALUE_LIMIT + 1, 0), std::nullopt}),
       "invalid patch entry 0: value is 67106767 bytes, sync limit is 67106766; streaming sync is required"},
      {plain({PatchEntryKind::Put, {}, {}, s}), "invalid patch entry 0: non-CRDT patch carries CRDT metadata"},
      {crdt({PatchEntryKind::Put, {}, crdt_value(0, s), s}), "ok"},
      {crdt({PatchEntryKind::Put, {}, crdt_value(0, s), std::nullopt}), "invalid CRDT patch entry 0: metadata is missing"},
      {crdt({PatchEntryKind::Tombstone, {}, crdt_value(1, s, 1), s}),
       "invalid CRDT patch entry 0: encoded tombstone carries trailing data"},
      {crdt({PatchEntryKind::Put, {}, crdt_value(1, s), s}),
       "invalid CRDT patch entry 0: wire kind Put does not match encoded kind Tombstone"},
      {crdt({PatchEntryKind::Put, {}, crdt_value(2, s), s}), "invalid CRDT patch entry 0: invalid CRDT entry kind: 2"},
      {crdt({PatchEntryKind::Put, {}, crdt_value(0, CrdtStamp{1, 2, 4}), s}),
       "invalid CRDT patch entry 0: wire metadata does not match encoded metadata"},
      {crdt({PatchEntryKind::Put, {}, padded, s}), "invalid CRDT patch entry 0: encoded padding is not canonical"},
  };
  for (const Case& c : cases) {
    auto v = c.patch.validate();
    EXPECT_EQ(v ? std::string("ok") : v.error().message(), c.text);
  }
  // The sender refuses the first running size above the payload limit.
  SyncPatch big{{PatchEntry{PatchEntryKind::Put, ByteString(2048, 0), ByteString(SYNC_VALUE_LIMIT, 0), std::nullopt},
                 PatchEntry{PatchEntryKind::Put, {}, ByteString(40, 0), std::nullopt}},
                0, false};
  auto sent = encode_for_sending(big);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "serialized patch is 67108886 bytes, sync payload limit is 67108859");
}

}  // namespace
}  // namespace roz::sync
