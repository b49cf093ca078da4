// RegionKeyStore: the side file that holds the wrapped key of every
// encrypted memory region; tombstoning a region's slot erases the region
// key and with it everything sealed under it.
//
// Same block layout, copy rules and authentication as the atom key store,
// with its own magic, 64 slots in a new file, growth by 64, and no free
// stack: allocation scans for the lowest slot that is not live and not
// retired. The file is small, so erasure and allocation read it whole to
// check what they wrote. Like the atom store it keeps no descriptor open
// and relies on the database handle's mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/key_store_format.h"
#include "platform/secret.h"

namespace roz::core {

inline constexpr std::uint32_t kNewRegionStoreSlots = 64;
inline constexpr std::uint32_t kRegionStoreGrowth = 64;
inline constexpr const char* kRegionStoreExtension = "kestrix-regions";

using RegionKeyLookup = std::expected<KeyRecord, io::StorageError>;

struct LiveRegionSlot {
  std::uint64_t region_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t gen = 0;
  friend bool operator==(const LiveRegionSlot&, const LiveRegionSlot&) = default;
};

class RegionKeyStore {
 public:
  using Result = std::expected<void, io::StorageError>;

  // With `create` a missing file is created (exclusively, 0600); a file
  // that exists but cannot be inspected or read is an `Io` error.
  static std::expected<RegionKeyStore, io::StorageError> open(FileSystem& fs, std::string path, std::uint64_t file_id,
                                                              crypto::KeyView store_key, bool create);

  static std::expected<ChosenSlot, io::StorageError> choose_copy(crypto::KeyView key, std::uint32_t slot,
                                                                 std::span<const std::uint8_t, kStoreBlock> a,
                                                                 std::span<const std::uint8_t, kStoreBlock> b);
  Result scrub_sibling(std::span<const std::uint8_t> image, std::uint32_t slot, std::uint64_t gen, std::uint32_t which);
  Result tombstone(std::uint32_t slot, std::uint64_t region_id, std::uint64_t gen);

  std::vector<RegionKeyLookup> read_slots(std::span<const std::uint32_t> slots) const;
  static std::expected<std::vector<RegionKeyLookup>, io::StorageError> read_slots_from_path(
      FileSystem& fs, const std::string& path, std::uint64_t file_id, crypto::KeyView key,
      std::span<const std::uint32_t> slots);
  // Live slots in slot order.
  std::expected<std::vector<LiveRegionSlot>, io::StorageError> live_slots() const;
  // The lowest slot that is neither live nor retired (growing the file
  // when there is none), filled with the live key and proved by a re-read.
  std::expected<std::pair<std::uint32_t, std::uint64_t>, io::StorageError> allocate(
      std::uint64_t region_id, const crypto::WrappedKey& wrapped_key);

  const std::string& path() const { return path_; }
  std::uint32_t slot_count() const { return slot_count_; }

 private:
  RegionKeyStore(FileSystem& fs, std::string path, std::uint64_t file_id, crypto::KeyView key);

  std::expected<ChosenSlot, io::StorageError> slot_in(std::span<const std::uint8_t> image, std::uint32_t slot) const;
  std::expected<std::uint32_t, io::StorageError> grow();
  Result clean_reserved_slot(std::uint32_t slot, std::uint64_t expected_owner);

  FileSystem* fs_;
  std::string path_;
  std::uint64_t file_id_;
  platform::SecretKey key_;
  std::uint32_t slot_count_ = 0;
};

}  // namespace roz::core
