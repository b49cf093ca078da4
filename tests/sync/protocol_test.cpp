// Sync messages: every message survives a round trip, and the decoder
// refuses malformed frames with the exact text, checking counts against
// the bytes present before reserving anything.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/bytes.h"
#include "sync/protocol.h"

namespace roz::sync {
namespace {

ByteString frame(std::uint8_t type, ByteString payload, std::optional<std::uint32_t> declared = std::nullopt) {
  payload.insert(payload.begin(), 5, 0);
  payload[0] = type;
  platform::store_le<std::uint32_t>(payload, 1, declared.value_or(static_cast<std::uint32_t>(payload.size() - 5)));
  return payload;
}
ByteString le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
ByteString cat(std::initializer_list<ByteString> parts) {
  ByteString out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::string failure(const ByteString& bytes) {
  auto m = decode(bytes);
  return m ? "decoded " + message_name(*m) : m.error().message();
}

TEST(SyncProtocol, EveryMessageRoundTrips) {
  Hash h{};
  h[0] = 7, h[27] = 9;
  const std::vector<SyncMessage> all = {
      msg::Hello{0x0102030405060708, 5, h, true},
      msg::HelloAck{42, 6, h, true, false},
      msg::DigestRequest{{1, 2, 0xFFFFFFFF}},
      msg::DigestResponse{{PageDigest{3, 1, h, {4, 5}}, PageDigest{4, 2, {}, {}}}},
      msg::EntriesRequest{{}},
      msg::EntriesResponse{{DiffEntry{{}, {1, 2}, 0}, DiffEntry{{'k'}, {}, 2}}},
      msg::PatchData{{}},
      msg::PatchAck{1, 2, 3},
      msg::Done{},
      msg::Error{"bad \xc3\xa9"},
      msg::PullRequest{},
      msg::PullResponse{9, h},
      msg::TableListRequest{true},
      msg::TableListResponse{{TableInfo{{'t'}, 3, h}}},
      msg::TableSyncBegin{{'a', 'b'}, 0xFFFFFFFF, h},
      msg::TableSyncEnd{ByteString(2048, 'x')},
      msg::Progress{},
  };
  for (const SyncMessage& m : all) {
    auto bytes = encode(m);
    ASSERT_TRUE(bytes) << message_name(m) << ": " << bytes.error().message();
    auto back = decode(*bytes);
    ASSERT_TRUE(back) << message_name(m) << ": " << back.error().message();
    EXPECT_EQ(encode(*back), bytes) << message_name(m);
    EXPECT_EQ(back->index(), m.index());
  }
  // The node id of Hello is the one big-endian integer.
  auto hello = encode(all[0]);
  EXPECT_EQ((*hello)[0], 16);
  EXPECT_EQ((*hello)[5], 0x01);
  EXPECT_EQ(encode(msg::Done{})->size(), 5u);
  // A listener's progress is type 22, the first code an older peer does
  // not know.
  EXPECT_EQ(*encode(msg::Progress{}), (ByteString{22, 0, 0, 0, 0}));
}

TEST(SyncProtocol, DecoderRefusesMalformedFrames) {
  struct Case {
    ByteString bytes;
    const char* text;
  } cases[] = {
      {ByteString{8, 0, 0, 0}, "message header: expected at least 5 bytes, got 4"},
      {frame(8, {0}), "Done: expected exactly 0 bytes, got 1"},
      {cat({frame(8, {}), {0}}), "message frame: expected exactly 5 bytes, got 6"},
      {frame(8, {}, 67108860), "sync message is 67108865 bytes, maximum is 67108864"},
      {frame(8, {}, 67108859), "message payload: expected at least 67108864 bytes, got 5"},
      {frame(12, {}), "unknown message type: 12"},
      {frame(0, {}), "unknown message type: 0"},
      {frame(23, {}), "unknown message type: 23"},
      {frame(22, {0}), "Progress: expected exactly 0 bytes, got 1"},
      {frame(2, cat({le32(3), le32(1)})), "DigestRequest: count 3 exceeds the 1 entries present"},
      {frame(4, cat({le32(1), le32(1), {0}})), "EntriesRequest: expected exactly 8 bytes, got 9"},
      {frame(2, {1, 0}), "DigestRequest: expected at least 4 bytes, got 2"},
      {frame(2, cat({le32(2000000), ByteString(8000000, 0)})), "DigestRequest: count 2000000 exceeds the 1000000 entries present"},
      {frame(20, {1, 0, 'a'}), "TableSyncBegin: expected at least 35 bytes, got 3"},
      {frame(3, cat({le32(1), le32(1), {5, 0}, ByteString(32, 0)})), "invalid page type in page digest: 5"},
      {frame(3, cat({le32(1), le32(1), {1, 0}, ByteString(28, 0), le32(1014)})),
       "PageDigest children: count 1014 exceeds the 1013 entries present"},
      {frame(3, cat({le32(1), le32(1), {1, 0}, ByteString(28, 0), le32(2), le32(9)})),
       "PageDigest children: count 2 exceeds the 1 entries present"},
      {frame(5, cat({le32(1), {0x01, 0x08, 0, 0, 0, 0, 0}})), "DiffEntry key length 2049 is invalid; maximum is 2048"},
      {frame(5, cat({le32(1), {0, 0, 0, 0, 0, 0, 3}})), "invalid value type in diff entry: 3"},
      {frame(5, cat({le32(1), {1, 0, 1, 0, 0, 0, 0, 'k'}})), "DiffEntry data: expected at least 13 bytes, got 12"},
      {frame(5, cat({le32(2), {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}})), "EntriesResponse: count 2 exceeds the 1 entries present"},
      {frame(18, {2}), "TableListRequest crdt_aware: invalid boolean byte 2"},
      {frame(17, cat({ByteString(40, 0), {0, 7}})), "HelloAck crdt_aware: invalid boolean byte 7"},
      {frame(9, cat({le32(2), {'a'}})), "Error: expected at least 6 bytes, got 5"},
      {frame(19, cat({le32(1), {0, 0}, ByteString(32, 0)})), "TableInfo name length 0 is invalid; maximum is 2048"},
      {frame(19, cat({le32(1), {1, 0, 't'}, ByteString(31, 0)})), "TableInfo: expected at least 39 bytes, got 38"},
      {frame(7, ByteString(23, 0)), "PatchAck: expected at least 24 bytes, got 23"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.bytes), c.text);
  // An empty key is a valid entry; an Error's text is read leniently.
  EXPECT_EQ(failure(frame(5, cat({le32(1), {0, 0, 0, 0, 0, 0, 0}}))), "decoded EntriesResponse");
  // A table sync name of any length the field holds decodes: the session
  // answers an empty or over-long one with an Error and goes on.
  for (std::size_t n : {std::size_t{0}, std::size_t{2049}}) {
    auto end = decode(frame(21, cat({{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)},
                                     ByteString(n, 'x')})));
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(std::get<msg::TableSyncEnd>(*end).name.size(), n);
  }
  auto e = decode(frame(9, cat({le32(1), {0xff}})));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<msg::Error>(*e).text, "\xef\xbf\xbd");
}

TEST(SyncProtocol, EncoderRefusesWhatTheDecoderWould) {
  auto text = [](const SyncMessage& m) {
    auto r = encode(m);
    return r ? std::string("encoded") : r.error().message();
  };
  EXPECT_EQ(text(msg::TableSyncEnd{{}}), "encoded");
  EXPECT_EQ(text(msg::TableListResponse{{TableInfo{ByteString(2049, 'a'), 1, {}}}}),
            "TableInfo name length 2049 is invalid; maximum is 2048");
  EXPECT_EQ(text(msg::DigestResponse{{PageDigest{1, 1, {}, std::vector<std::uint32_t>(1014, 0)}}}),
            "PageDigest children: count 1014 exceeds the 1013 entries present");
  EXPECT_EQ(text(msg::EntriesResponse{{DiffEntry{{}, {}, 3}}}), "invalid value type in diff entry: 3");
  EXPECT_EQ(text(msg::EntriesResponse{{DiffEntry{{}, ByteString(SYNC_VALUE_LIMIT + 1, 0), 0}}}),
            "sync value is 67106767 bytes, maximum is 67106766; streaming sync is required");
  // A value at the limit passes its own check and then meets the frame limit.
  EXPECT_EQ(text(msg::EntriesResponse{{DiffEntry{{}, ByteString(SYNC_VALUE_LIMIT, 0), 0},
                                       DiffEntry{{}, ByteString(2100, 0), 0}}}),
            "sync message is 67108889 bytes, maximum is 67108864");
  EXPECT_EQ(text(msg::PatchData{ByteString(67108859, 0)}), "encoded");
  EXPECT_EQ(text(msg::PatchData{ByteString(67108860, 0)}), "sync message is 67108865 bytes, maximum is 67108864");
  EXPECT_EQ(text(msg::DigestRequest{std::vector<std::uint32_t>(1000001, 0)}),
            "page request: count 1000001 exceeds the 1000000 entries present");
}

}  // namespace
}  // namespace roz::sync
