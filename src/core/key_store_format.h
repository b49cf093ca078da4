// The on-disk format shared by the atom and the region key store, and the
// durable block operations both stores write with.
//
// A store is a sequence of 512-byte blocks: header copy A at 0, copy B at
// 512, then per slot n copy A at 1024 + n*1024 and copy B at 1536 + n*1024.
// Every header and slot exists twice so that a torn write of one copy
// leaves the other intact; a writer touches one copy at a time and flushes
// after each. Each copy carries an HMAC-SHA256 tag under the key-store MAC
// key; readers take the newest authentic copy.
//
// Header copy: magic u32 | version u32 (1) | file_id u64 | slot_count u32 |
// sequence u64 | tag[32] over bytes 0..28 | zeros.
// Slot copy:   state u32 (0 free, 1 live, 2 tombstone) | owner id u64 |
// generation u64 | wrapped key[40] | tag[32] over bytes 0..60 | zeros.
// The tags cover neither the slot number nor the copy position.
//
// Store files hold wrapped keys and are created 0600, and only when no file
// exists at the path (never truncating one that could not be inspected).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/file_roles.h"
#include "core/file_system.h"
#include "crypto/key_wrap.h"
#include "crypto/subkeys.h"
#include "io/storage_error.h"

namespace roz::core {

inline constexpr std::size_t kStoreBlock = 512;
inline constexpr std::size_t kStoreHeaderArea = 1024;
inline constexpr std::size_t kStoreSlotArea = 1024;
inline constexpr std::uint32_t kAtomStoreMagic = 0x41544D53;
inline constexpr std::uint32_t kRegionStoreMagic = 0x52474E53;
inline constexpr std::uint64_t kMaxBindingGeneration = 9223372036854775807ull;  // 2^63 - 1
inline constexpr std::uint64_t kMaxGeneration = ~std::uint64_t{0};

using StoreBlock = std::array<std::uint8_t, kStoreBlock>;

enum class SlotState : std::uint32_t { Free = 0, Live = 1, Tombstone = 2 };

struct KeyRecord {
  std::uint64_t id = 0;
  std::uint64_t gen = 0;
  crypto::WrappedKey wrapped_key{};
  SlotState state = SlotState::Free;
};

// A decoded slot and the copy it came from (0 = A, 1 = B).
struct ChosenSlot {
  KeyRecord record;
  std::uint32_t which = 0;
};

// One slot as it lies in a store file, for a refusal that says what was
// found there: each copy as it decodes (none where it fails
// authentication), or nothing for a slot past the store's last.
struct SlotCopies {
  std::uint32_t slot = 0;
  std::uint32_t slot_count = 0;  // of the store
  std::array<std::optional<KeyRecord>, 2> copies;
  bool beyond() const { return slot >= slot_count; }
  bool damaged() const { return !beyond() && (!copies[0] || !copies[1]); }
};

struct StoreHeader {
  std::uint32_t slot_count = 0;
  std::uint64_t sequence = 0;
};

namespace key_store {

inline std::uint64_t copy_offset(std::uint32_t slot, std::uint32_t which) {
  return kStoreHeaderArea + std::uint64_t{slot} * kStoreSlotArea + std::uint64_t{which} * kStoreBlock;
}

StoreBlock encode_header(std::uint32_t magic, std::uint64_t file_id, std::uint32_t slot_count, std::uint64_t sequence,
                         crypto::KeyView key);
// The header when magic, version, tag and file_id all check out.
std::optional<StoreHeader> decode_header(std::span<const std::uint8_t, kStoreBlock> copy, std::uint32_t magic,
                                         std::uint64_t file_id, crypto::KeyView key);
// Copy B only when both are valid and A's sequence is lower.
std::optional<StoreHeader> choose_header(std::span<const std::uint8_t, kStoreBlock> a,
                                         std::span<const std::uint8_t, kStoreBlock> b, std::uint32_t magic,
                                         std::uint64_t file_id, crypto::KeyView key);

StoreBlock encode_slot(const KeyRecord& record, crypto::KeyView key);
inline StoreBlock free_image(crypto::KeyView key) { return encode_slot(KeyRecord{}, key); }
inline StoreBlock tombstone_image(std::uint64_t gen, crypto::KeyView key) {
  return encode_slot(KeyRecord{0, gen, {}, SlotState::Tombstone}, key);
}
// None when the tag does not verify or the state is unknown.
std::optional<KeyRecord> decode_slot_copy(crypto::KeyView key, std::span<const std::uint8_t, kStoreBlock> copy);
// Both valid: the strictly greater generation, A on a tie; else the valid one.
std::optional<ChosenSlot> choose_copy(crypto::KeyView key, std::span<const std::uint8_t, kStoreBlock> a,
                                      std::span<const std::uint8_t, kStoreBlock> b);

// The image of a new store: both header copies (sequence 1) and `slots`
// free slots.
std::vector<std::uint8_t> new_store_image(std::uint32_t magic, std::uint64_t file_id, std::uint32_t slots,
                                          crypto::KeyView key);

// Slot `slot` of a whole-file image of a store with `slot_count` slots.
SlotCopies slot_copies(crypto::KeyView key, std::span<const std::uint8_t> image, std::uint32_t slot,
                       std::uint32_t slot_count);
// What a slot holds, as a refusal says it: "slot 3 holds a free slot at
// generation 0", "copy B of slot 3 fails authentication and copy A holds
// the live key of atom 7 at generation 2", "both copies of slot 3 fail
// authentication", "slot 9 lies beyond the store's 8 slots". `owner` names
// what a live key is of ("atom", "region").
std::string describe_slot(const SlotCopies& slot, std::string_view owner);

// The block at `offset` of an in-memory image.
std::span<const std::uint8_t, kStoreBlock> block_at(std::span<const std::uint8_t> image, std::uint64_t offset);

// The path of a key store beside the key file: its extension replaced by
// `extension` (a name without one, or a dot file, gets it appended).
std::string with_extension(const std::string& path, std::string_view extension);

// File operations, each followed by a full flush before it reports success.
using Io = std::expected<void, io::StorageError>;
Io create_store_file(FileSystem& fs, const std::string& path, std::span<const std::uint8_t> image);
Io write_block_durable(FileSystem& fs, const std::string& path, std::uint64_t offset, const StoreBlock& block);
Io write_copies_durable(FileSystem& fs, const std::string& path,
                        const std::vector<std::pair<std::uint64_t, StoreBlock>>& copies);
Io append_durable(FileSystem& fs, const std::string& path, std::span<const std::uint8_t> bytes);
Io set_len_durable(FileSystem& fs, const std::string& path, std::uint64_t length);
std::expected<std::vector<std::uint8_t>, io::StorageError> read_whole(FileSystem& fs, const std::string& path);
std::expected<StoreBlock, io::StorageError> read_copy_at(FileSystem& fs, const std::string& path, std::uint64_t offset);
std::expected<StoreBlock, io::StorageError> read_block(FileSystem& fs, int fd, std::uint64_t offset);
std::expected<std::uint64_t, io::StorageError> file_length(FileSystem& fs, int fd);

// What differs between the two stores where they share an algorithm.
struct StoreKind {
  std::uint32_t magic;
  std::uint32_t new_slots;
  std::uint32_t growth;
  const char* name;                 // the role its errors name the file by
  const char* smaller_than_header;  // the messages of their failures
  const char* no_header_at_open;
  const char* no_header_at_growth;
  const char* slot_count_overflow;
  const char* sequence_overflow;
};

// An opened store file: its image as read and the usable slot count.
struct LoadedStore {
  std::vector<std::uint8_t> image;
  std::uint32_t slot_count = 0;
  bool created = false;
};

// Opening: a missing file is created (with `create`) or reported missing;
// an existing one is read whole, its header chosen, and its length trimmed
// to the counted whole slots.
std::expected<LoadedStore, io::StorageError> load_store(FileSystem& fs, const std::string& path, const StoreKind& kind,
                                                        std::uint64_t file_id, crypto::KeyView key, bool create);
// Growth: free slots appended, then both header copies advanced. Returns
// the new slot count. The store grows by its kind's step, or by as many
// steps as it takes to add at least `at_least` slots.
std::expected<std::uint32_t, io::StorageError> grow_store(FileSystem& fs, const std::string& path,
                                                          const StoreKind& kind, std::uint64_t file_id,
                                                          crypto::KeyView key, std::uint32_t slot_count,
                                                          std::uint32_t at_least = 0);

// RegionStoreCorrupt with the given text, in the region or the atom key
// store.
io::StorageError corrupt(std::string text, std::string_view store = kRegionStoreRole);
// An error's text inside a combined store message: a store error's own
// text, anything else by its message.
std::string error_text(const io::StorageError& e);

}  // namespace key_store
}  // namespace roz::core
