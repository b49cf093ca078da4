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

std::expected<void, PatchError> SyncPatch::validate() const {
  if (entries.size() > MAX_PATCH_ENTRIES) return fail(K::InvalidEntryCount, entries.size(), MAX_PATCH_ENTRIES);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PatchEntry& e = entries[i];
    if (e.key.size() > MAX_SYNC_KEY_LEN)
      return entry(K::InvalidEntry, i, fmt("key is {} bytes, maximum is {}", e.key.size(), MAX_SYNC_KEY_LEN));
    if (e.value.size() > MAX_VALUE_LEN)
      return entry(K::InvalidEntry, i, fmt("value is {} bytes, maximum is {}", e.value.size(), MAX_VALUE_LEN));
    if (e.value.size() > SYNC_VALUE_LIMIT)
      return entry(K::InvalidEntry, i,
                   fmt("value is {} bytes, sync limit is {}; streaming sync is required", e.value.size(),
                               SYNC_VALUE_LIMIT));
    if (!crdt) {
      if (e.stamp) return entry(K::InvalidEntry, i, "non-CRDT patch carries CRDT metadata");
      if (e.kind == PatchEntryKind::Tombstone && !e.value.empty())
        return entry(K::InvalidEntry, i, "physical tombstone carries a value");
      continue;
    }
    if (!e.stamp) return entry(K::InvalidCrdtEntry, i, "metadata is missing");
    if (e.value.size() < 24)
      return entry(K::InvalidCrdtEntry, i,
                   fmt("CRDT value too short: expected at least {} bytes, got {}", 24, e.value.size()));
    const std::uint8_t encoded = e.value[0];
    if (encoded > 1) return entry(K::InvalidCrdtEntry, i, fmt("invalid CRDT entry kind: {}", encoded));
    const auto wire = static_cast<std::uint8_t>(e.kind);
    if (encoded != wire)
      return entry(K::InvalidCrdtEntry, i,
                   fmt("wire kind {} does not match encoded kind {}", kind_name(wire), kind_name(encoded)));
    const CrdtStamp value_stamp{static_cast<std::int64_t>(platform::load_be<std::uint64_t>(e.value, 4)),
                                static_cast<std::int32_t>(platform::load_be<std::uint32_t>(e.value, 12)),
                                platform::load_be<std::uint64_t>(e.value, 16)};
    if (value_stamp != *e.stamp) return entry(K::InvalidCrdtEntry, i, "wire metadata does not match encoded metadata");
    if (e.value[1] != 0 || e.value[2] != 0 || e.value[3] != 0)
      return entry(K::InvalidCrdtEntry, i, "encoded padding is not canonical");
    if (e.kind == PatchEntryKind::Tombstone && e.value.size() != 24)
      return entry(K::InvalidCrdtEntry, i, "encoded tombstone carries trailing data");
  }
  return {};
}

std::expected<ByteString, PatchError> encode_sync_patch(const SyncPatch& patch, std::uint64_t capacity) {
  ByteString out;
  try {
    out.reserve(capacity);
  } catch (const std::exception&) {
    return fail(K::ReserveFailed, patch.entries.size());
  }
  put_le(out, PATCH_MAGIC, 4);
  out.push_back(PATCH_VERSION);
  out.push_back(patch.crdt ? 1 : 0);
  put_be(out, patch.node_id, 8);
  put_le(out, patch.entries.size(), 4);
  for (const PatchEntry& e : patch.entries) {
    put_le(out, e.key.size(), 2);
    put_le(out, e.value.size(), 4);
    out.push_back(static_cast<std::uint8_t>(e.kind));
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

std::expected<SyncPatch, PatchError> decode_sync_patch(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len > SYNC_PAYLOAD_LIMIT) return fail(K::TooLarge, len, SYNC_PAYLOAD_LIMIT);
  if (len < PATCH_HEADER_LEN) return fail(K::Truncated, PATCH_HEADER_LEN, len);
  const std::uint32_t magic = platform::load_le<std::uint32_t>(bytes, 0);
  if (magic != PATCH_MAGIC) return fail(K::InvalidMagic, PATCH_MAGIC, magic);
  if (bytes[4] != PATCH_VERSION) return fail(K::UnsupportedVersion, bytes[4]);
  if (bytes[5] > 1) return fail(K::UnsupportedFlags, bytes[5]);
  SyncPatch patch;
  patch.crdt = bytes[5] == 1;
  patch.node_id = platform::load_be<std::uint64_t>(bytes, 6);
  const std::uint32_t count = platform::load_le<std::uint32_t>(bytes, 14);
  const std::size_t fixed = fixed_size(patch.crdt);
  const std::uint64_t most = std::min<std::uint64_t>((len - PATCH_HEADER_LEN) / fixed, MAX_PATCH_ENTRIES);
  if (count > most) return fail(K::InvalidEntryCount, count, most);
  try {
    patch.entries.reserve(count);
  } catch (const std::exception&) {
    return fail(K::ReserveFailed, count);
  }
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
    PatchEntry e;
    e.kind = static_cast<PatchEntryKind>(kind);
    if (patch.crdt) {
      e.stamp = CrdtStamp{static_cast<std::int64_t>(platform::load_be<std::uint64_t>(bytes, pos + 7)),
                          static_cast<std::int32_t>(platform::load_be<std::uint32_t>(bytes, pos + 15)),
                          platform::load_be<std::uint64_t>(bytes, pos + 19)};
    }
    const std::size_t key_at = pos + fixed;
    const std::size_t end = key_at + key_len + value_len;
    if (end > len) return fail(K::Truncated, end, len);
    e.key.assign(bytes.begin() + static_cast<std::ptrdiff_t>(key_at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(key_at + key_len));
    e.value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(key_at + key_len),
                   bytes.begin() + static_cast<std::ptrdiff_t>(end));
    patch.entries.push_back(std::move(e));
    pos = end;
  }
  if (pos < len) return fail(K::TrailingBytes, len, pos);
  if (auto v = patch.validate(); !v) return std::unexpected(v.error());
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

}  // namespace roz::sync
