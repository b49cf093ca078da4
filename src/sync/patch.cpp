#include "sync/patch.h"

#include <algorithm>
#include <cstdio>
#include "sync/text_format.h"
#include <limits>
#include <new>

#include "platform/bytes.h"

namespace roz::sync {
namespace {

using K = PatchError::Kind;

std::unexpected<PatchError> fail(K kind, std::uint64_t a = 0, std::uint64_t b = 0, std::string text = {}) {
  return std::unexpected(PatchError{kind, a, b, std::move(text)});
}
std::unexpected<PatchError> entry(K kind, std::size_t i, std::string text) { return fail(kind, i, 0, std::move(text)); }

std::size_t fixed_size(bool crdt) { return crdt ? 27 : 7; }
const char* kind_name(std::uint8_t kind) { return kind == 0 ? "Put" : "Tombstone"; }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void put_be(ByteString& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_le(ByteString& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string hex(std::uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string PatchError::message() const {
  switch (kind) {
    case K::InvalidMagic: return fmt("invalid patch magic: expected {}, got {}", hex(a, 8), hex(b, 8));
    case K::UnsupportedVersion: return fmt("unsupported patch version: {}", a);
    case K::Truncated: return fmt("patch data truncated: expected at least {} bytes, got {}", a, b);
    case K::InvalidEntryKind: return fmt("invalid entry kind: {}", a);
    case K::UnsupportedFlags: return fmt("unsupported patch flags: {}", hex(a, 2));
    case K::InvalidEntryCount: return fmt("invalid patch entry count {}: maximum is {}", a, b);
    case K::ReserveFailed: return fmt("unable to reserve storage for {} patch entries", a);
    case K::InvalidEntry: return fmt("invalid patch entry {}: {}", a, text);
    case K::InvalidCrdtEntry: return fmt("invalid CRDT patch entry {}: {}", a, text);
    case K::TooLarge: return fmt("serialized patch is {} bytes, sync payload limit is {}", a, b);
    case K::TrailingBytes: return fmt("patch has {} bytes, but entries end at {}", a, b);
  }
  return {};
}

std::uint64_t SyncPatch::encoded_len() const {
  std::uint64_t size = PATCH_HEADER_LEN;
  for (const PatchEntry& e : entries) {
    size = add_saturating(size, fixed_size(crdt));
    size = add_saturating(size, e.key.size());
    size = add_saturating(size, e.value.size());
  }
  return size;
}

namespace {

// The validation rules of one entry, `i` its position.
std::expected<void, PatchError> check_entry(std::size_t i, bool crdt, PatchEntryKind kind,
                                            std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                            const std::optional<CrdtStamp>& stamp) {
  if (key.size() > MAX_SYNC_KEY_LEN)
    return entry(K::InvalidEntry, i, fmt("key is {} bytes, maximum is {}", key.size(), MAX_SYNC_KEY_LEN));
  if (value.size() > MAX_VALUE_LEN)
    return entry(K::InvalidEntry, i, fmt("value is {} bytes, maximum is {}", value.size(), MAX_VALUE_LEN));
  if (value.size() > SYNC_VALUE_LIMIT)
    return entry(K::InvalidEntry, i,
                 fmt("value is {} bytes, sync limit is {}; streaming sync is required", value.size(), SYNC_VALUE_LIMIT));
  if (!crdt) {
    if (stamp) return entry(K::InvalidEntry, i, "non-CRDT patch carries CRDT metadata");
    if (kind == PatchEntryKind::Tombstone && !value.empty())
      return entry(K::InvalidEntry, i, "physical tombstone carries a value");
    return {};
  }
  if (!stamp) return entry(K::InvalidCrdtEntry, i, "metadata is missing");
  if (value.size() < 24)
    return entry(K::InvalidCrdtEntry, i,
                 fmt("CRDT value too short: expected at least {} bytes, got {}", 24, value.size()));
  const std::uint8_t encoded = value[0];
  if (encoded > 1) return entry(K::InvalidCrdtEntry, i, fmt("invalid CRDT entry kind: {}", encoded));
  const auto wire = static_cast<std::uint8_t>(kind);
  if (encoded != wire)
    return entry(K::InvalidCrdtEntry, i,
                 fmt("wire kind {} does not match encoded kind {}", kind_name(wire), kind_name(encoded)));
  const CrdtStamp value_stamp{static_cast<std::int64_t>(platform::load_be<std::uint64_t>(value, 4)),
                              static_cast<std::int32_t>(platform::load_be<std::uint32_t>(value, 12)),
                              platform::load_be<std::uint64_t>(value, 16)};
  if (value_stamp != *stamp) return entry(K::InvalidCrdtEntry, i, "wire metadata does not match encoded metadata");
  if (value[1] != 0 || value[2] != 0 || value[3] != 0)
    return entry(K::InvalidCrdtEntry, i, "encoded padding is not canonical");
  if (kind == PatchEntryKind::Tombstone && value.size() != 24)
    return entry(K::InvalidCrdtEntry, i, "encoded tombstone carries trailing data");
  return {};
}

}  // namespace

std::expected<void, PatchError> SyncPatch::validate() const {
  if (entries.size() > MAX_PATCH_ENTRIES) return fail(K::InvalidEntryCount, entries.size(), MAX_PATCH_ENTRIES);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PatchEntry& e = entries[i];
    if (auto c = check_entry(i, crdt, e.kind, e.key, e.value, e.stamp); !c) return c;
  }
  return {};
}

namespace {

void put_header(ByteString& out, std::uint64_t node_id, bool crdt, std::size_t count) {
  put_le(out, PATCH_MAGIC, 4);
  out.push_back(PATCH_VERSION);
  out.push_back(crdt ? 1 : 0);
  put_be(out, node_id, 8);
  put_le(out, count, 4);
}

// The lengths and the kind; the stamp, when there is one, follows.
void put_entry_head(ByteString& out, PatchEntryKind kind, std::size_t key_len, std::size_t value_len) {
  put_le(out, key_len, 2);
  put_le(out, value_len, 4);
  out.push_back(static_cast<std::uint8_t>(kind));
}

}  // namespace

std::expected<ByteString, PatchError> encode_sync_patch(const SyncPatch& patch, std::uint64_t capacity) {
  ByteString out;
  try {
    out.reserve(capacity);
  } catch (const std::exception&) {
    return fail(K::ReserveFailed, patch.entries.size());
  }
  put_header(out, patch.node_id, patch.crdt, patch.entries.size());
  for (const PatchEntry& e : patch.entries) {
    put_entry_head(out, e.kind, e.key.size(), e.value.size());
    if (patch.crdt) {
      const CrdtStamp s = e.stamp.value_or(CrdtStamp{});
      put_be(out, static_cast<std::uint64_t>(s.time), 8);
      put_be(out, static_cast<std::uint32_t>(s.counter), 4);
      put_be(out, s.node_id, 8);
    }
    out.insert(out.end(), e.key.begin(), e.key.end());
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

PatchEntryView PatchView::Iterator::operator*() const {
  PatchEntryView e;
  const std::uint16_t key_len = platform::load_le<std::uint16_t>(bytes_, at_);
  const std::uint32_t value_len = platform::load_le<std::uint32_t>(bytes_, at_ + 2);
  e.kind = static_cast<PatchEntryKind>(bytes_[at_ + 6]);
  if (crdt_) {
    e.stamp = CrdtStamp{static_cast<std::int64_t>(platform::load_be<std::uint64_t>(bytes_, at_ + 7)),
                        static_cast<std::int32_t>(platform::load_be<std::uint32_t>(bytes_, at_ + 15)),
                        platform::load_be<std::uint64_t>(bytes_, at_ + 19)};
  }
  const std::size_t key_at = at_ + fixed_size(crdt_);
  e.key = bytes_.subspan(key_at, key_len);
  e.value = bytes_.subspan(key_at + key_len, value_len);
  return e;
}

PatchView::Iterator& PatchView::Iterator::operator++() {
  at_ += fixed_size(crdt_) + platform::load_le<std::uint16_t>(bytes_, at_) +
         platform::load_le<std::uint32_t>(bytes_, at_ + 2);
  return *this;
}

std::expected<PatchView, PatchError> PatchView::decode(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len > SYNC_PAYLOAD_LIMIT) return fail(K::TooLarge, len, SYNC_PAYLOAD_LIMIT);
  if (len < PATCH_HEADER_LEN) return fail(K::Truncated, PATCH_HEADER_LEN, len);
  const std::uint32_t magic = platform::load_le<std::uint32_t>(bytes, 0);
  if (magic != PATCH_MAGIC) return fail(K::InvalidMagic, PATCH_MAGIC, magic);
  if (bytes[4] != PATCH_VERSION) return fail(K::UnsupportedVersion, bytes[4]);
  if (bytes[5] > 1) return fail(K::UnsupportedFlags, bytes[5]);
  PatchView view;
  view.bytes_ = bytes;
  view.crdt_ = bytes[5] == 1;
  view.node_id_ = platform::load_be<std::uint64_t>(bytes, 6);
  const std::uint32_t count = platform::load_le<std::uint32_t>(bytes, 14);
  const std::size_t fixed = fixed_size(view.crdt_);
  const std::uint64_t most = std::min<std::uint64_t>((len - PATCH_HEADER_LEN) / fixed, MAX_PATCH_ENTRIES);
  if (count > most) return fail(K::InvalidEntryCount, count, most);
  view.count_ = count;
  // The layout first, every entry, then the rules of each entry.
  std::size_t pos = PATCH_HEADER_LEN;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (len < pos + fixed) return fail(K::Truncated, pos + fixed, len);
    const std::uint16_t key_len = platform::load_le<std::uint16_t>(bytes, pos);
    const std::uint32_t value_len = platform::load_le<std::uint32_t>(bytes, pos + 2);
    const std::uint8_t kind = bytes[pos + 6];
    if (kind > 1) return fail(K::InvalidEntryKind, kind);
    if (key_len > MAX_SYNC_KEY_LEN)
      return entry(K::InvalidEntry, i, fmt("key is {} bytes, maximum is {}", key_len, MAX_SYNC_KEY_LEN));
    if (value_len > SYNC_VALUE_LIMIT)
      return entry(K::InvalidEntry, i, fmt("value is {} bytes, sync limit is {}", value_len, SYNC_VALUE_LIMIT));
    const std::size_t end = pos + fixed + key_len + value_len;
    if (end > len) return fail(K::Truncated, end, len);
    pos = end;
  }
  if (pos < len) return fail(K::TrailingBytes, len, pos);
  std::size_t i = 0;
  for (const PatchEntryView e : view) {
    if (auto c = check_entry(i++, view.crdt_, e.kind, e.key, e.value, e.stamp); !c) return std::unexpected(c.error());
  }
  return view;
}

std::expected<SyncPatch, PatchError> decode_sync_patch(std::span<const std::uint8_t> bytes) {
  auto view = PatchView::decode(bytes);
  if (!view) return std::unexpected(view.error());
  SyncPatch patch;
  patch.crdt = view->crdt();
  patch.node_id = view->node_id();
  try {
    patch.entries.reserve(view->size());
  } catch (const std::exception&) {
    return fail(K::ReserveFailed, view->size());
  }
  for (const PatchEntryView e : *view)
    patch.entries.push_back(PatchEntry{e.kind, ByteString(e.key.begin(), e.key.end()),
                                       ByteString(e.value.begin(), e.value.end()), e.stamp});
  return patch;
}

std::expected<ByteString, PatchError> encode_for_sending(const SyncPatch& patch) {
  if (auto v = patch.validate(); !v) return std::unexpected(v.error());
  std::uint64_t size = PATCH_HEADER_LEN;
  const std::uint64_t fixed = fixed_size(patch.crdt);
  for (const PatchEntry& e : patch.entries) {
    size = add_saturating(add_saturating(add_saturating(size, fixed), e.key.size()), e.value.size());
    if (size > SYNC_PAYLOAD_LIMIT) return fail(K::TooLarge, size, SYNC_PAYLOAD_LIMIT);
  }
  return encode_sync_patch(patch, size);
}

PatchWriter::PatchWriter(std::uint64_t node_id, std::uint64_t capacity) : node_id_(node_id), capacity_(capacity) {
  begin();
}

void PatchWriter::begin() {
  bytes_.reserve(capacity_);
  put_header(bytes_, node_id_, false, 0);
}

void PatchWriter::add(PatchEntryKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  put_entry_head(bytes_, kind, key.size(), value.size());
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  ++count_;
}

ByteString PatchWriter::take() {
  platform::store_le<std::uint32_t>(bytes_, 14, static_cast<std::uint32_t>(count_));
  ByteString out = std::move(bytes_);
  bytes_ = ByteString();
  count_ = 0;
  begin();
  return out;
}

}  // namespace roz::sync
