#include "sync/patch_stream.h"

#include "sync/text_format.h"

namespace roz::sync {
namespace {

constexpr std::uint8_t kTombstone = 2;
constexpr std::uint64_t kPlainEntryHead = 7;

}  // namespace

PatchStream::PatchStream(std::string table, std::uint64_t node_id, PatchLimits limits, Send send, KeyText key_text,
                         Keep keep)
    : table_(std::move(table)),
      limits_(limits),
      send_(std::move(send)),
      key_text_(std::move(key_text)),
      keep_(std::move(keep)),
      writer_(node_id, limits.bytes) {}

StorageResult<bool> PatchStream::admit(std::span<const std::uint8_t> key, std::uint8_t value_type,
                                       std::uint64_t value_len) const {
  using io::StorageError;
  if (value_type > kTombstone || (value_type == kTombstone && value_len != 0))
    return std::unexpected<StorageError>(StorageError::DatabaseCorrupted{});
  if (key.size() > MAX_SYNC_KEY_LEN)
    return std::unexpected<StorageError>(StorageError::KeyTooLarge{key.size(), MAX_SYNC_KEY_LEN});
  if (value_len > limits_.value_limit())
    return std::unexpected<StorageError>(
        StorageError::Sync{fmt("table '{}' was not synced: the row with key {} is {} bytes, over the sync limit of {} bytes",
                               table_, key_text_(key), value_len, limits_.value_limit())});
  return !keep_ || keep_(key, value_type);
}

bool PatchStream::fits(std::size_t key_len, std::uint64_t value_len) const {
  return writer_.count() < limits_.entries && writer_.size() + kPlainEntryHead + key_len + value_len <= limits_.bytes;
}

void PatchStream::add(std::uint8_t value_type, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> value) {
  writer_.add(value_type == kTombstone ? PatchEntryKind::Tombstone : PatchEntryKind::Put, key, value);
}

StorageResult<void> PatchStream::send() {
  ++sent_;
  return send_(writer_.take());
}

StorageResult<void> PatchStream::flush() {
  if (writer_.count() == 0) return {};
  return send();
}

StorageResult<void> PatchStream::finish(bool even_empty) {
  if (writer_.count() == 0 && !(even_empty && sent_ == 0)) return {};
  return send();
}

}  // namespace roz::sync
