// AtomKeyStore: the side file that holds the wrapped key of every sealed
// atom in numbered slots, so that forgetting an atom can destroy its key.
//
// Slot life: free -> live (a wrapped key at generation g + 1) -> tombstone
// (key zeroed, generation + 1) -> live again when reused. Generations never
// decrease, so a binding (atom id, slot, generation) names exactly one live
// key and can never match again once that key is tombstoned. A slot that
// reaches generation 2^63 - 1 is retired (the memory engine stores
// generations as signed 64-bit integers).
//
// Erasure overwrites the copy holding the key first, reads it back, then
// the sibling; a newest copy that is a tombstone beside an older live one
// (an interrupted erasure) is completed by the next open. A live key is
// written over the copy that was not chosen, so the previous state survives
// a torn write.
//
// `free_slots` is a stack: after open it pops free slots in ascending
// order; released slots go on top and are reused first; growth adds 256
// slots with the lowest on top (a batch that needs more grows once, by as
// many steps as it needs). The store keeps no descriptor open between
// calls and has no lock: the database handle calls it under its mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/key_store_format.h"
#include "platform/secret.h"

namespace roz::core {

inline constexpr std::uint32_t kNewAtomStoreSlots = 256;
inline constexpr std::uint32_t kAtomStoreGrowth = 256;
inline constexpr const char* kAtomStoreExtension = "kestrix-atomkeys";

using AtomKeyLookup = std::expected<KeyRecord, io::StorageError>;

struct AtomBinding {
  std::uint64_t atom_id = 0;
  std::uint32_t slot = 0;
  std::uint64_t gen = 0;
};

// A slot as a pass over every slot keeps it: whose, which generation and
// its state, without the wrapped key (24 bytes of the slot's 1 KiB).
struct SlotSummary {
  std::uint64_t id = 0;
  std::uint64_t gen = 0;
  SlotState state = SlotState::Free;
};

// One erased atom key, as erasure receipts report it.
struct SlotErasure {
  std::uint64_t atom_id = 0;
  std::uint64_t old_gen = 0;
  std::uint32_t slot = 0;
  std::uint64_t new_gen = 0;
  friend bool operator==(const SlotErasure&, const SlotErasure&) = default;
};

class AtomKeyStore {
 public:
  using Result = std::expected<void, io::StorageError>;

  // With `create` a missing file is created (exclusively, 0600); a file
  // that exists but cannot be inspected or read is an `Io` error, never
  // replaced.
  static std::expected<AtomKeyStore, io::StorageError> open(FileSystem& fs, std::string path, std::uint64_t file_id,
                                                            crypto::KeyView store_key, bool create);

  static std::expected<ChosenSlot, io::StorageError> choose_copy(crypto::KeyView key, std::uint32_t slot,
                                                                 std::span<const std::uint8_t, kStoreBlock> a,
                                                                 std::span<const std::uint8_t, kStoreBlock> b);
  std::expected<ChosenSlot, io::StorageError> read_slot(int fd, std::uint32_t slot) const;

  Result tombstone(std::uint32_t slot, std::uint64_t atom_id, std::uint64_t gen);
  Result scrub_sibling(std::uint32_t slot, std::uint64_t gen, std::uint32_t which);
  void release_slot(std::uint32_t slot, std::uint64_t gen) noexcept;

  // The erasure of a batch, after its pins were checked: slots must not
  // repeat; live copies of the batch's atoms are all tombstoned and read
  // back before any sibling is written; slots that now hold another atom
  // are skipped.
  std::expected<std::vector<SlotErasure>, io::StorageError> tombstone_batch(std::span<const AtomBinding> bindings);

  // Takes the top free slot, growing the file when there is none.
  std::expected<std::uint32_t, io::StorageError> reserve_slot();
  // Undoes a reservation whose live write failed or never happened: the
  // slot ends tombstoned at a newer generation and back on `free_slots`.
  Result clean_reserved_slot(std::uint32_t slot, std::uint64_t expected_owner);
  // Reserves a slot and writes the live key, proved by a read-back.
  std::expected<std::pair<std::uint32_t, std::uint64_t>, io::StorageError> allocate(
      std::uint64_t atom_id, const crypto::WrappedKey& wrapped_key);
  // One slot per (atom id, wrapped key), in order: every live copy written
  // in one pass with one flush, and only the last read back. On a failure
  // no slot of the batch stays reserved or live, unless cleaning one
  // failed, which the error then names slot by slot.
  std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, io::StorageError> allocate_batch(
      std::span<const std::pair<std::uint64_t, crypto::WrappedKey>> entries);

  std::vector<AtomKeyLookup> read_slots(std::span<const std::uint32_t> slots) const;
  // Reads without opening (or repairing) the store.
  static std::expected<std::uint32_t, io::StorageError> read_header(FileSystem& fs, int fd, std::uint64_t file_id,
                                                                    crypto::KeyView key);
  static std::expected<std::vector<AtomKeyLookup>, io::StorageError> read_slots_from_path(
      FileSystem& fs, const std::string& path, std::uint64_t file_id, crypto::KeyView key,
      std::span<const std::uint32_t> slots);
  static std::expected<bool, io::StorageError> binding_is_live(FileSystem& fs, int fd, std::uint32_t slot_count,
                                                               crypto::KeyView key, const AtomBinding& binding);

  // The open-time check of the file as it is on disk: a tombstone whose
  // other copy is not an authentic tombstone gets one, and `free_slots`
  // gains every reusable tombstone it lacks and loses every retired one.
  // Free and live slots are left alone.
  Result heal();
  // The chosen copy of every slot, read a piece of the file at a time.
  std::expected<std::vector<SlotSummary>, io::StorageError> read_all_slots() const;

  const std::string& path() const { return path_; }
  std::uint32_t slot_count() const { return slot_count_; }
  // Top of the stack last.
  const std::vector<std::uint32_t>& free_slots() const { return free_slots_; }

 private:
  AtomKeyStore(FileSystem& fs, std::string path, std::uint64_t file_id, crypto::KeyView key);

  std::expected<ChosenSlot, io::StorageError> read_slot_at_path(std::uint32_t slot) const;
  // Returns the old slot count.
  std::expected<std::uint32_t, io::StorageError> grow(std::uint32_t at_least = 0);
  void push_free(std::uint32_t slot);

  FileSystem* fs_;
  std::string path_;
  std::uint64_t file_id_;
  platform::SecretKey key_;
  std::uint32_t slot_count_ = 0;
  std::vector<std::uint32_t> free_slots_;
  std::unordered_set<std::uint32_t> on_free_list_;
};

}  // namespace roz::core
