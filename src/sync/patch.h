// Sync patches: the ordered Put and Tombstone entries one database pushes
// to another for one table, with the pusher's node id and, in the CRDT
// form, a last-writer-wins stamp per entry. Lengths and the count are
// little-endian, the node id and the stamps big-endian. Only plain patches
// are built here; the CRDT form is decoded and validated so that it can be
// refused by name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync/protocol.h"

namespace roz::sync {

inline constexpr std::uint32_t PATCH_MAGIC = 0x53594E43;
inline constexpr std::uint8_t PATCH_VERSION = 2;
inline constexpr std::size_t PATCH_HEADER_LEN = 18;
inline constexpr std::size_t SYNC_PAYLOAD_LIMIT = 67108859;
inline constexpr std::size_t MAX_VALUE_LEN = 1073741824;
inline constexpr std::size_t MAX_PATCH_ENTRIES = 1000000;

enum class PatchEntryKind : std::uint8_t { Put = 0, Tombstone = 1 };

struct CrdtStamp {
  std::int64_t time = 0;
  std::int32_t counter = 0;
  std::uint64_t node_id = 0;
  friend bool operator==(const CrdtStamp&, const CrdtStamp&) = default;
};

struct PatchEntry {
  PatchEntryKind kind = PatchEntryKind::Put;
  ByteString key;
  ByteString value;
  std::optional<CrdtStamp> stamp;
  friend bool operator==(const PatchEntry&, const PatchEntry&) = default;
};

class PatchError {
 public:
  enum class Kind {
    InvalidMagic, UnsupportedVersion, Truncated, InvalidEntryKind, UnsupportedFlags, InvalidEntryCount,
    ReserveFailed, InvalidEntry, InvalidCrdtEntry, TooLarge, TrailingBytes,
  };
  Kind kind;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::string text;  // the inner message of InvalidEntry and InvalidCrdtEntry

  std::string message() const;
  friend bool operator==(const PatchError&, const PatchError&) = default;
};

struct SyncPatch {
  std::vector<PatchEntry> entries;
  std::uint64_t node_id = 0;
  bool crdt = false;

  // Saturates at the largest size.
  std::uint64_t encoded_len() const;
  std::expected<void, PatchError> validate() const;
};

std::expected<ByteString, PatchError> encode_sync_patch(const SyncPatch& patch, std::uint64_t capacity);
std::expected<SyncPatch, PatchError> decode_sync_patch(std::span<const std::uint8_t> bytes);
// Validation, the size check against the sync payload limit, then the bytes.
std::expected<ByteString, PatchError> encode_for_sending(const SyncPatch& patch);

}  // namespace roz::sync
