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

// One entry as it lies in a patch's bytes.
struct PatchEntryView {
  PatchEntryKind kind = PatchEntryKind::Put;
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> value;
  std::optional<CrdtStamp> stamp;
};

// A patch decoded in place: checked as decode_sync_patch checks it, in the
// same order and with the same errors, its entries then read from the
// bytes rather than copied out, for the side that applies a patch of up to
// a million entries. The bytes outlive the view.
class PatchView {
 public:
  class Iterator {
   public:
    PatchEntryView operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class PatchView;
    Iterator(std::span<const std::uint8_t> bytes, bool crdt, std::size_t at) : bytes_(bytes), crdt_(crdt), at_(at) {}
    std::span<const std::uint8_t> bytes_;
    bool crdt_;
    std::size_t at_;
  };

  static std::expected<PatchView, PatchError> decode(std::span<const std::uint8_t> bytes);
  std::uint64_t node_id() const { return node_id_; }
  bool crdt() const { return crdt_; }
  std::size_t size() const { return count_; }
  Iterator begin() const { return Iterator(bytes_, crdt_, PATCH_HEADER_LEN); }
  Iterator end() const { return Iterator(bytes_, crdt_, bytes_.size()); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t node_id_ = 0;
  bool crdt_ = false;
  std::size_t count_ = 0;
};

std::expected<ByteString, PatchError> encode_sync_patch(const SyncPatch& patch, std::uint64_t capacity);
std::expected<SyncPatch, PatchError> decode_sync_patch(std::span<const std::uint8_t> bytes);
// Validation, the size check against the sync payload limit, then the bytes.
std::expected<ByteString, PatchError> encode_for_sending(const SyncPatch& patch);

// The bytes of one plain patch, written entry by entry, for a sender that
// must not hold the entries a second time beside their bytes. The caller
// keeps to what validation asks of a plain patch (key and value lengths, an
// empty tombstone, the entry count) and to the payload limit.
class PatchWriter {
 public:
  // `capacity`: the largest patch the caller writes, reserved at once so
  // that the bytes are never copied as they grow (only the bytes written
  // take memory).
  PatchWriter(std::uint64_t node_id, std::uint64_t capacity);
  std::size_t count() const { return count_; }
  std::uint64_t size() const { return bytes_.size(); }
  void add(PatchEntryKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // The patch written so far; the writer begins an empty one.
  ByteString take();

 private:
  void begin();

  std::uint64_t node_id_;
  std::uint64_t capacity_;
  ByteString bytes_;
  std::size_t count_ = 0;
};

}  // namespace roz::sync
