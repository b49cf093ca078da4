// A table's entries on their way to the listener: gathered, in the order
// the walk finds them, into plain patches that each stay within the caps
// of one message (entries and bytes), and sent one at a time, each
// acknowledged before the next is begun, so the sender holds one patch and
// never the table. The caps also bound one entry: a value that no patch
// could carry is refused before it is read, naming the table, the row's
// key and the limit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "io/storage_error.h"
#include "sync/patch.h"

namespace roz::sync {

template <typename T>
using StorageResult = std::expected<T, io::StorageError>;

// The caps of one patch: the wire's, or smaller ones a test sets. `bytes`
// must leave room for one entry of the largest key.
struct PatchLimits {
  std::uint64_t entries = MAX_PATCH_ENTRIES;
  std::uint64_t bytes = SYNC_PAYLOAD_LIMIT;
  // The largest value that fits a patch whatever its key, counted at the
  // stamped entry's size as the receiving side's decoder counts it.
  constexpr std::uint64_t value_limit() const { return bytes - PATCH_HEADER_LEN - 27 - MAX_SYNC_KEY_LEN; }
};

class PatchStream {
 public:
  // Sends one patch and waits for its acknowledgement.
  using Send = std::function<StorageResult<void>(ByteString patch)>;
  // A row's key as the refusal of an oversized row shows it.
  using KeyText = std::function<std::string(std::span<const std::uint8_t> key)>;
  // Whether an entry goes at all (by its key and leaf value type).
  using Keep = std::function<bool(std::span<const std::uint8_t> key, std::uint8_t value_type)>;

  PatchStream(std::string table, std::uint64_t node_id, PatchLimits limits, Send send, KeyText key_text,
              Keep keep = {});

  // Judges an entry of the table before its value is read: false to leave
  // it out, an error for one no patch can carry or the tree cannot hold.
  StorageResult<bool> admit(std::span<const std::uint8_t> key, std::uint8_t value_type,
                            std::uint64_t value_len) const;
  // Whether an admitted entry of these lengths fits the patch being gathered.
  bool fits(std::size_t key_len, std::uint64_t value_len) const;
  void add(std::uint8_t value_type, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  // Sends the patch gathered so far when it holds an entry.
  StorageResult<void> flush();
  // The last patch; an empty one when `even_empty` and none went yet.
  StorageResult<void> finish(bool even_empty);
  std::size_t patches_sent() const { return sent_; }

 private:
  StorageResult<void> send();

  std::string table_;
  PatchLimits limits_;
  Send send_;
  KeyText key_text_;
  Keep keep_;
  PatchWriter writer_;
  std::size_t sent_ = 0;
};

}  // namespace roz::sync
