#include "sync/protocol.h"

#include <algorithm>
#include <cstring>
#include "sync/text_format.h"
#include <limits>
#include <new>

#include "platform/bytes.h"
#include "txn/named_tables.h"

namespace roz::sync {
namespace {

using K = ProtocolError::Kind;
template <typename T>
using Result = std::expected<T, ProtocolError>;

ProtocolError err(K kind, std::string name = {}, std::uint64_t a = 0, std::uint64_t b = 0) {
  return ProtocolError{kind, std::move(name), a, b};
}

// Wire type codes in the order of the variant.
constexpr std::array<std::uint8_t, 17> kWireType = {16, 17, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 19, 20, 21, 22};
constexpr std::uint8_t kPatchDataType = kWireType[6];  // PatchData's place in the variant
constexpr std::array<const char*, 17> kNames = {
    "Hello",    "HelloAck", "DigestRequest", "DigestResponse", "EntriesRequest", "EntriesResponse",
    "PatchData", "PatchAck", "Done",         "Error",          "PullRequest",    "PullResponse",
    "TableListRequest", "TableListResponse", "TableSyncBegin", "TableSyncEnd", "Progress"};
static_assert(kWireType.size() == std::variant_size_v<SyncMessage> && kNames.size() == kWireType.size());

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : b_(bytes) {}
  std::size_t size() const { return b_.size(); }
  template <typename T>
  T le(std::size_t at) const { return platform::load_le<T>(b_, at); }
  template <typename T>
  T be(std::size_t at) const { return platform::load_be<T>(b_, at); }
  ByteString bytes(std::size_t at, std::size_t n) const {
    return ByteString(b_.begin() + static_cast<std::ptrdiff_t>(at), b_.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  Hash hash(std::size_t at) const {
    Hash h;
    std::memcpy(h.data(), b_.data() + at, h.size());
    return h;
  }
  Result<bool> boolean(std::size_t at, const char* name) const {
    const std::uint8_t v = b_[at];
    if (v > 1) return std::unexpected(err(K::InvalidBool, name, v));
    return v == 1;
  }
  Result<void> at_least(std::size_t n, const char* name) const {
    if (b_.size() < n) return std::unexpected(err(K::Truncated, name, n, b_.size()));
    return {};
  }
  Result<void> exactly(std::size_t n, const char* name) const {
    if (auto r = at_least(n, name); !r) return r;
    if (b_.size() > n) return std::unexpected(err(K::LengthMismatch, name, n, b_.size()));
    return {};
  }
  // The count at offset 0, bounded by what `element` bytes each could hold.
  Result<std::uint32_t> count(const char* name, std::uint32_t element) const {
    const std::uint32_t count = le<std::uint32_t>(0);
    const std::uint32_t present = std::min<std::uint32_t>(static_cast<std::uint32_t>(b_.size() - 4) / element,
                                                          kMaxListLength);
    if (count > present) return std::unexpected(err(K::CountExceeded, name, count, present));
    return count;
  }

 private:
  std::span<const std::uint8_t> b_;
};

template <typename V>
Result<void> reserve(V& v, std::size_t n, const char* name) {
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(err(K::CapacityOverflow, name, n));
  } catch (const std::length_error&) {
    return std::unexpected(err(K::CapacityOverflow, name, n));
  }
  return {};
}

#define ROZ_TRY(expr)                                   \
  do {                                                  \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

Result<std::vector<std::uint32_t>> page_list(const Reader& r, const char* name) {
  ROZ_TRY(r.at_least(4, name));
  auto count = r.count(name, 4);
  if (!count) return std::unexpected(count.error());
  std::vector<std::uint32_t> pages;
  ROZ_TRY(reserve(pages, *count, name));
  ROZ_TRY(r.exactly(4 + std::size_t{4} * *count, name));
  for (std::uint32_t i = 0; i < *count; ++i) pages.push_back(r.le<std::uint32_t>(4 + std::size_t{4} * i));
  return pages;
}

Result<SyncMessage> decode_digests(const Reader& r) {
  ROZ_TRY(r.at_least(4, "DigestResponse"));
  auto count = r.count("DigestResponse", 38);
  if (!count) return std::unexpected(count.error());
  msg::DigestResponse out;
  ROZ_TRY(reserve(out.digests, *count, "DigestResponse"));
  std::size_t p = 4;
  const std::size_t len = r.size();
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (len < p + 38) return std::unexpected(err(K::Truncated, "PageDigest header", p + 38, len));
    PageDigest d;
    d.page_id = r.le<std::uint32_t>(p);
    d.page_type = r.le<std::uint16_t>(p + 4);
    if (d.page_type < 1 || d.page_type > 4) return std::unexpected(err(K::InvalidPageType, {}, d.page_type));
    d.hash = r.hash(p + 6);
    const std::uint32_t children = r.le<std::uint32_t>(p + 34);
    if (children > kMaxDigestChildren)
      return std::unexpected(err(K::CountExceeded, "PageDigest children", children, kMaxDigestChildren));
    const std::size_t remaining = len - (p + 38);
    const std::uint64_t present = std::min<std::uint64_t>(remaining / 4, kMaxListLength);
    if (children > present) return std::unexpected(err(K::CountExceeded, "PageDigest children", children, present));
    ROZ_TRY(reserve(d.children, children, "PageDigest children"));
    for (std::uint32_t c = 0; c < children; ++c) d.children.push_back(r.le<std::uint32_t>(p + 38 + std::size_t{4} * c));
    p += 38 + std::size_t{4} * children;
    out.digests.push_back(std::move(d));
  }
  ROZ_TRY(r.exactly(p, "DigestResponse"));
  return out;
}

Result<SyncMessage> decode_entries(const Reader& r) {
  ROZ_TRY(r.at_least(4, "EntriesResponse"));
  auto count = r.count("EntriesResponse", 7);
  if (!count) return std::unexpected(count.error());
  msg::EntriesResponse out;
  ROZ_TRY(reserve(out.entries, *count, "EntriesResponse"));
  std::size_t p = 4;
  const std::size_t len = r.size();
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (len < p + 7) return std::unexpected(err(K::Truncated, "DiffEntry header", p + 7, len));
    const std::uint16_t key_len = r.le<std::uint16_t>(p);
    const std::uint32_t value_len = r.le<std::uint32_t>(p + 2);
    const std::uint8_t type = r.le<std::uint8_t>(p + 6);
    if (key_len > MAX_SYNC_KEY_LEN) return std::unexpected(err(K::InvalidLength, "DiffEntry key", key_len, MAX_SYNC_KEY_LEN));
    if (type > 2) return std::unexpected(err(K::InvalidValueType, {}, type));
    const std::size_t end = p + 7 + key_len + std::size_t{value_len};
    if (len < end) return std::unexpected(err(K::Truncated, "DiffEntry data", end, len));
    out.entries.push_back(DiffEntry{r.bytes(p + 7, key_len), r.bytes(p + 7 + key_len, value_len), type});
    p = end;
  }
  ROZ_TRY(r.exactly(p, "EntriesResponse"));
  return out;
}

Result<SyncMessage> decode_tables(const Reader& r) {
  ROZ_TRY(r.at_least(4, "TableListResponse"));
  auto count = r.count("TableListResponse", 34);
  if (!count) return std::unexpected(count.error());
  msg::TableListResponse out;
  ROZ_TRY(reserve(out.tables, *count, "TableListResponse"));
  std::size_t p = 4;
  for (std::uint32_t i = 0; i < *count; ++i) {
    ROZ_TRY(r.at_least(p + 2, "TableInfo name_len"));
    const std::uint16_t n = r.le<std::uint16_t>(p);
    if (n < 1 || n > kMaxNameLength) return std::unexpected(err(K::InvalidLength, "TableInfo name", n, kMaxNameLength));
    ROZ_TRY(r.at_least(p + 2 + n + 32, "TableInfo"));
    out.tables.push_back(TableInfo{r.bytes(p + 2, n), r.le<std::uint32_t>(p + 2 + n), r.hash(p + 6 + n)});
    p += 2 + n + 32;
  }
  ROZ_TRY(r.exactly(p, "TableListResponse"));
  return out;
}

// The name's length is left to the session: an empty or over-long name of a
// well-formed frame gets an Error reply and the session goes on.
Result<ByteString> scoped_name(const Reader& r, const char* whole, std::size_t tail) {
  ROZ_TRY(r.at_least(2, whole));
  const std::uint16_t n = r.le<std::uint16_t>(0);
  ROZ_TRY(r.exactly(std::size_t{n} + tail, whole));
  return r.bytes(2, n);
}

Result<SyncMessage> decode_payload(std::uint8_t type, const Reader& r) {
  switch (type) {
    case 16: {
      ROZ_TRY(r.exactly(41, "Hello"));
      auto crdt = r.boolean(40, "Hello crdt_aware");
      if (!crdt) return std::unexpected(crdt.error());
      return msg::Hello{r.be<std::uint64_t>(0), r.le<std::uint32_t>(8), r.hash(12), *crdt};
    }
    case 17: {
      ROZ_TRY(r.exactly(42, "HelloAck"));
      auto in_sync = r.boolean(40, "HelloAck in_sync");
      if (!in_sync) return std::unexpected(in_sync.error());
      auto crdt = r.boolean(41, "HelloAck crdt_aware");
      if (!crdt) return std::unexpected(crdt.error());
      return msg::HelloAck{r.be<std::uint64_t>(0), r.le<std::uint32_t>(8), r.hash(12), *in_sync, *crdt};
    }
    case 2:
    case 4: {
      auto pages = page_list(r, type == 2 ? "DigestRequest" : "EntriesRequest");
      if (!pages) return std::unexpected(pages.error());
      if (type == 2) return msg::DigestRequest{std::move(*pages)};
      return msg::EntriesRequest{std::move(*pages)};
    }
    case 3: return decode_digests(r);
    case 5: return decode_entries(r);
    case 6: return msg::PatchData{r.bytes(0, r.size())};
    case 7:
      ROZ_TRY(r.exactly(24, "PatchAck"));
      return msg::PatchAck{r.le<std::uint64_t>(0), r.le<std::uint64_t>(8), r.le<std::uint64_t>(16)};
    case 8: ROZ_TRY(r.exactly(0, "Done")); return msg::Done{};
    case 9: {
      ROZ_TRY(r.at_least(4, "Error"));
      const std::uint32_t n = r.le<std::uint32_t>(0);
      ROZ_TRY(r.exactly(4 + std::size_t{n}, "Error"));
      return msg::Error{txn::name_text(r.bytes(4, n))};
    }
    case 10: ROZ_TRY(r.exactly(0, "PullRequest")); return msg::PullRequest{};
    case 11:
      ROZ_TRY(r.exactly(32, "PullResponse"));
      return msg::PullResponse{r.le<std::uint32_t>(0), r.hash(4)};
    case 18: {
      ROZ_TRY(r.exactly(1, "TableListRequest"));
      auto crdt = r.boolean(0, "TableListRequest crdt_aware");
      if (!crdt) return std::unexpected(crdt.error());
      return msg::TableListRequest{*crdt};
    }
    case 19: return decode_tables(r);
    case 20: {
      auto name = scoped_name(r, "TableSyncBegin", 34);
      if (!name) return std::unexpected(name.error());
      const std::size_t n = name->size();
      return msg::TableSyncBegin{std::move(*name), r.le<std::uint32_t>(2 + n), r.hash(6 + n)};
    }
    case 21: {
      auto name = scoped_name(r, "TableSyncEnd", 2);
      if (!name) return std::unexpected(name.error());
      return msg::TableSyncEnd{std::move(*name)};
    }
    case 22: ROZ_TRY(r.exactly(0, "Progress")); return msg::Progress{};
    default: return std::unexpected(err(K::UnknownType, {}, type));
  }
}

class Writer {
 public:
  explicit Writer(ByteString& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put_le(v); }
  void u32(std::uint32_t v) { put_le(v); }
  void u64(std::uint64_t v) { put_le(v); }
  void u64_be(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  template <typename T>
  void put_le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  ByteString& out_;
};

// The payload size, after the checks that come before sizing.
struct Sizer {
  Result<std::uint64_t> operator()(const msg::Hello&) const { return 41; }
  Result<std::uint64_t> operator()(const msg::HelloAck&) const { return 42; }
  Result<std::uint64_t> pages(const std::vector<std::uint32_t>& p) const {
    if (p.size() > kMaxListLength) return std::unexpected(err(K::CountExceeded, "page request", p.size(), kMaxListLength));
    return 4 + 4 * std::uint64_t{p.size()};
  }
  Result<std::uint64_t> operator()(const msg::DigestRequest& m) const { return pages(m.pages); }
  Result<std::uint64_t> operator()(const msg::EntriesRequest& m) const { return pages(m.pages); }
  Result<std::uint64_t> operator()(const msg::DigestResponse& m) const {
    if (m.digests.size() > kMaxListLength)
      return std::unexpected(err(K::CountExceeded, "DigestResponse", m.digests.size(), kMaxListLength));
    std::uint64_t size = 4;
    for (const PageDigest& d : m.digests) {
      if (d.children.size() > kMaxDigestChildren)
        return std::unexpected(err(K::CountExceeded, "PageDigest children", d.children.size(), kMaxDigestChildren));
      size += 38 + 4 * std::uint64_t{d.children.size()};
    }
    return size;
  }
  Result<std::uint64_t> operator()(const msg::EntriesResponse& m) const {
    if (m.entries.size() > kMaxListLength)
      return std::unexpected(err(K::CountExceeded, "EntriesResponse", m.entries.size(), kMaxListLength));
    std::uint64_t size = 4;
    for (const DiffEntry& e : m.entries) {
      if (e.value_type > 2) return std::unexpected(err(K::InvalidValueType, {}, e.value_type));
      if (e.key.size() > MAX_SYNC_KEY_LEN)
        return std::unexpected(err(K::InvalidLength, "DiffEntry key", e.key.size(), MAX_SYNC_KEY_LEN));
      if (e.value.size() > SYNC_VALUE_LIMIT)
        return std::unexpected(err(K::ValueNeedsStreaming, {}, e.value.size(), SYNC_VALUE_LIMIT));
      size += 7 + e.key.size() + e.value.size();
    }
    return size;
  }
  Result<std::uint64_t> operator()(const msg::PatchData& m) const { return m.patch.size(); }
  Result<std::uint64_t> operator()(const msg::PatchAck&) const { return 24; }
  Result<std::uint64_t> operator()(const msg::Done&) const { return 0; }
  Result<std::uint64_t> operator()(const msg::Error& m) const { return 4 + std::uint64_t{m.text.size()}; }
  Result<std::uint64_t> operator()(const msg::PullRequest&) const { return 0; }
  Result<std::uint64_t> operator()(const msg::Progress&) const { return 0; }
  Result<std::uint64_t> operator()(const msg::PullResponse&) const { return 32; }
  Result<std::uint64_t> operator()(const msg::TableListRequest&) const { return 1; }
  Result<std::uint64_t> operator()(const msg::TableListResponse& m) const {
    if (m.tables.size() > kMaxListLength)
      return std::unexpected(err(K::CountExceeded, "TableListResponse", m.tables.size(), kMaxListLength));
    std::uint64_t size = 4;
    for (const TableInfo& t : m.tables) {
      if (t.name.empty() || t.name.size() > kMaxNameLength)
        return std::unexpected(err(K::InvalidLength, "TableInfo name", t.name.size(), kMaxNameLength));
      size += 34 + t.name.size();
    }
    return size;
  }
  // What the 16-bit length field holds; the receiving session judges the
  // name itself.
  static Result<void> name(const ByteString& n, const char* what) {
    if (n.size() > 0xFFFF) return std::unexpected(err(K::InvalidLength, what, n.size(), 0xFFFF));
    return {};
  }
  Result<std::uint64_t> operator()(const msg::TableSyncBegin& m) const {
    ROZ_TRY(name(m.name, "TableSyncBegin name"));
    return 34 + std::uint64_t{m.name.size()};
  }
  Result<std::uint64_t> operator()(const msg::TableSyncEnd& m) const {
    ROZ_TRY(name(m.name, "TableSyncEnd name"));
    return 2 + std::uint64_t{m.name.size()};
  }
};

struct PayloadWriter {
  Writer& w;
  void operator()(const msg::Hello& m) const {
    w.u64_be(m.node_id), w.u32(m.root_page), w.bytes(m.root_hash), w.boolean(m.crdt_aware);
  }
  void operator()(const msg::HelloAck& m) const {
    w.u64_be(m.node_id), w.u32(m.root_page), w.bytes(m.root_hash), w.boolean(m.in_sync), w.boolean(m.crdt_aware);
  }
  void pages(const std::vector<std::uint32_t>& p) const {
    w.u32(static_cast<std::uint32_t>(p.size()));
    for (std::uint32_t id : p) w.u32(id);
  }
  void operator()(const msg::DigestRequest& m) const { pages(m.pages); }
  void operator()(const msg::EntriesRequest& m) const { pages(m.pages); }
  void operator()(const msg::DigestResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.digests.size()));
    for (const PageDigest& d : m.digests) {
      w.u32(d.page_id), w.u16(d.page_type), w.bytes(d.hash), w.u32(static_cast<std::uint32_t>(d.children.size()));
      for (std::uint32_t c : d.children) w.u32(c);
    }
  }
  void operator()(const msg::EntriesResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.entries.size()));
    for (const DiffEntry& e : m.entries) {
      w.u16(static_cast<std::uint16_t>(e.key.size())), w.u32(static_cast<std::uint32_t>(e.value.size()));
      w.u8(e.value_type), w.bytes(e.key), w.bytes(e.value);
    }
  }
  void operator()(const msg::PatchData& m) const { w.bytes(m.patch); }
  void operator()(const msg::PatchAck& m) const { w.u64(m.applied), w.u64(m.skipped), w.u64(m.unchanged); }
  void operator()(const msg::Done&) const {}
  void operator()(const msg::Error& m) const {
    w.u32(static_cast<std::uint32_t>(m.text.size()));
    w.bytes({reinterpret_cast<const std::uint8_t*>(m.text.data()), m.text.size()});
  }
  void operator()(const msg::PullRequest&) const {}
  void operator()(const msg::Progress&) const {}
  void operator()(const msg::PullResponse& m) const { w.u32(m.root_page), w.bytes(m.root_hash); }
  void operator()(const msg::TableListRequest& m) const { w.boolean(m.crdt_aware); }
  void operator()(const msg::TableListResponse& m) const {
    w.u32(static_cast<std::uint32_t>(m.tables.size()));
    for (const TableInfo& t : m.tables) {
      w.u16(static_cast<std::uint16_t>(t.name.size())), w.bytes(t.name), w.u32(t.root_page), w.bytes(t.root_hash);
    }
  }
  void operator()(const msg::TableSyncBegin& m) const {
    w.u16(static_cast<std::uint16_t>(m.name.size())), w.bytes(m.name), w.u32(m.root_page), w.bytes(m.root_hash);
  }
  void operator()(const msg::TableSyncEnd& m) const {
    w.u16(static_cast<std::uint16_t>(m.name.size())), w.bytes(m.name);
  }
};

}  // namespace

std::string ProtocolError::message() const {
  switch (kind) {
    case K::Truncated: return fmt("{}: expected at least {} bytes, got {}", name, a, b);
    case K::UnknownType: return fmt("unknown message type: {}", a);
    case K::CountExceeded: return fmt("{}: count {} exceeds the {} entries present", name, a, b);
    case K::CapacityOverflow: return fmt("{}: unable to reserve capacity for {} items", name, a);
    case K::LengthOverflow: return fmt("{}: length arithmetic overflow", name);
    case K::LengthMismatch: return fmt("{}: expected exactly {} bytes, got {}", name, a, b);
    case K::InvalidPageType: return fmt("invalid page type in page digest: {}", a);
    case K::InvalidValueType: return fmt("invalid value type in diff entry: {}", a);
    case K::MessageTooLarge: return fmt("sync message is {} bytes, maximum is {}", a, b);
    case K::ValueNeedsStreaming:
      return fmt("sync value is {} bytes, maximum is {}; streaming sync is required", a, b);
    case K::InvalidLength: return fmt("{} length {} is invalid; maximum is {}", name, a, b);
    case K::InvalidBool: return fmt("{}: invalid boolean byte {}", name, a);
  }
  return {};
}

std::string message_name(const SyncMessage& message) { return kNames[message.index()]; }

std::expected<ByteString, ProtocolError> encode(const SyncMessage& message) {
  auto payload = std::visit(Sizer{}, message);
  if (!payload) return std::unexpected(payload.error());
  const std::uint64_t total = *payload + 5;
  if (total > kMaxFrameSize) return std::unexpected(err(K::MessageTooLarge, {}, total, kMaxFrameSize));
  ByteString out;
  if (auto r = reserve(out, total, "serialized message"); !r) return std::unexpected(r.error());
  Writer w(out);
  for (int i = 0; i < 5; ++i) w.u8(0);
  std::visit(PayloadWriter{w}, message);
  out[0] = kWireType[message.index()];
  platform::store_le<std::uint32_t>(out, 1, static_cast<std::uint32_t>(total - 5));
  if (out.size() != total) return std::unexpected(err(K::LengthMismatch, "serialized message", total, out.size()));
  return out;
}

std::expected<SyncMessage, ProtocolError> decode(std::span<const std::uint8_t> frame) {
  if (frame.size() <= 4) return std::unexpected(err(K::Truncated, "message header", 5, frame.size()));
  const std::uint64_t total = std::uint64_t{platform::load_le<std::uint32_t>(frame, 1)} + 5;
  if (total > kMaxFrameSize) return std::unexpected(err(K::MessageTooLarge, {}, total, kMaxFrameSize));
  if (frame.size() < total) return std::unexpected(err(K::Truncated, "message payload", total, frame.size()));
  if (frame.size() > total) return std::unexpected(err(K::LengthMismatch, "message frame", total, frame.size()));
  return decode_payload(frame[0], Reader(frame.subspan(5)));
}

std::expected<std::array<std::uint8_t, 5>, ProtocolError> patch_data_head(std::size_t patch_len) {
  const std::uint64_t total = std::uint64_t{patch_len} + 5;
  if (total > kMaxFrameSize) return std::unexpected(err(K::MessageTooLarge, {}, total, kMaxFrameSize));
  std::array<std::uint8_t, 5> head{kPatchDataType};
  platform::store_le<std::uint32_t>(head, 1, static_cast<std::uint32_t>(patch_len));
  return head;
}

std::expected<SyncMessage, ProtocolError> decode(ByteString&& frame) {
  if (frame.size() > 4 && frame.size() <= kMaxFrameSize && frame[0] == kPatchDataType &&
      frame.size() == std::uint64_t{platform::load_le<std::uint32_t>(frame, 1)} + 5) {
    frame.erase(frame.begin(), frame.begin() + 5);
    return msg::PatchData{std::move(frame)};
  }
  return decode(std::span<const std::uint8_t>(frame));
}

}  // namespace roz::sync
