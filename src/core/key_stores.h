// KeyStores: what the database handle keeps for per-atom and per-region
// cryptographic erasure — the two key stores (opened on first use and kept
// until the handle goes), the pins that keep keys from being erased under
// a running operation, the listeners told of every erasure attempt, and the
// per-region counts of sealed-content changes, moved around every tombstone.
//
// Locks, each guarding one part: atom pins, region pins, atom listeners,
// region listeners, the atom store, the region store, the change counts. An
// erasure takes them one after another, never nested: the pin map (refuse
// pinned ids, touch nothing), then the store (tombstone, with the region's
// change count moved before and after while the store lock is held; the
// count lock nests inside it), then the listener list
// (copy out the live listeners), and calls the listeners with no lock held,
// so a listener may use the database. Listeners are held weakly; a
// listener whose owner went is dropped at the next notification. The
// values listeners return are opaque to the database and handed to the
// caller's context.
//
// Without region keys (the database was opened without them) every store
// operation is RegionKeysDisabled; pins and listeners still work. In a
// process forked from the opener every operation that writes a store is
// refused (platform/opener_process.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/atom_store.h"
#include "core/region_store.h"
#include "crypto/subkeys.h"
#include "platform/opener_process.h"

namespace roz::core {

// An owned, type-erased value of the layer that registered a listener.
using OpaqueValue = std::shared_ptr<void>;
using AtomKeyListener = std::function<std::vector<OpaqueValue>(const std::vector<std::uint64_t>& atom_ids)>;
using RegionKeyListener = std::function<std::optional<OpaqueValue>(std::uint64_t region_id)>;

// Handed to an erasure by its caller, who owns what the listeners returned.
struct KeyChangeContext {
  std::vector<OpaqueValue> deferred;
};

class KeyStores;

// A counted claim on one region; erasing it fails while the pin lives.
class RegionPin {
 public:
  RegionPin(RegionPin&& other) noexcept;
  RegionPin& operator=(RegionPin&&) = delete;
  RegionPin(const RegionPin&) = delete;
  ~RegionPin();

 private:
  friend class KeyStores;
  struct Map;
  RegionPin(std::shared_ptr<Map> map, std::uint64_t id) : map_(std::move(map)), id_(id) {}
  std::shared_ptr<Map> map_;
  std::uint64_t id_;
};

// Counted claims on atoms (duplicates count twice).
class AtomPinSet {
 public:
  AtomPinSet(AtomPinSet&& other) noexcept;
  AtomPinSet& operator=(AtomPinSet&&) = delete;
  AtomPinSet(const AtomPinSet&) = delete;
  ~AtomPinSet();

 private:
  friend class KeyStores;
  struct Map;
  AtomPinSet(std::shared_ptr<Map> map, std::vector<std::uint64_t> ids) : map_(std::move(map)), ids_(std::move(ids)) {}
  std::shared_ptr<Map> map_;
  std::vector<std::uint64_t> ids_;
};

class KeyStores {
 public:
  using Result = std::expected<void, io::StorageError>;

  // `key_file_path` names the stores; `region_keys` is absent when the
  // database was opened without region keys.
  KeyStores(FileSystem& fs, const std::string& key_file_path, std::uint64_t file_id,
            std::optional<crypto::RegionStoreKeys> region_keys);

  std::string atom_store_path() const;
  std::string region_store_path() const;
  bool region_keys_enabled() const { return region_keys_.has_value(); }
  // The change count of one region's sealed content: moved around every
  // erasure of its keys and by every other change of its sealed atoms, so
  // a cache of the region is current only while the count is the one it
  // was built with. Counts live in memory and start at 0; an erasure that
  // names no region moves every region's count.
  std::uint64_t sealed_changes(std::uint64_t region_id) const;
  // Moves the region's count (every count, when memory for the region's
  // own runs out: a change is never lost); returns its value before.
  std::uint64_t note_sealed_change(std::uint64_t region_id);

  // Pins.
  RegionPin pin_region(std::uint64_t region_id);
  bool is_region_pinned(std::uint64_t region_id) const;
  // `atom_ids` must not be empty.
  AtomPinSet pin_atoms(std::span<const std::uint64_t> atom_ids);
  Result ensure_atoms_unpinned(std::span<const std::uint64_t> atom_ids) const;

  // Listeners.
  void add_atom_listener(std::weak_ptr<AtomKeyListener> listener);
  void add_region_listener(std::weak_ptr<RegionKeyListener> listener);
  std::vector<OpaqueValue> notify_region_listeners(std::uint64_t region_id);

  // Erasure. The atoms' keys belong to `region_id` (none: to any region).
  std::expected<std::vector<SlotErasure>, io::StorageError> tombstone_atom_keys(KeyChangeContext& context,
                                                                                std::span<const AtomBinding> bindings,
                                                                                std::optional<std::uint64_t> region_id = std::nullopt);
  Result forget_region_key(KeyChangeContext& context, std::uint32_t slot, std::uint64_t region_id, std::uint64_t gen);

  // Reads.
  std::expected<std::vector<KeyRecord>, io::StorageError> read_atom_slots(std::span<const std::uint32_t> slots);
  std::expected<std::vector<AtomKeyLookup>, io::StorageError> read_atom_slots_each(
      std::span<const std::uint32_t> slots);
  std::expected<KeyRecord, io::StorageError> read_region_slot(std::uint32_t slot);
  std::expected<std::vector<RegionKeyLookup>, io::StorageError> region_slot_records(
      std::span<const std::uint32_t> slots);
  std::expected<std::vector<LiveRegionSlot>, io::StorageError> live_region_slots();
  // One slot of a store (opened, never created, on first use) as its file
  // holds it now, copy by copy: for a refusal that says what was found.
  std::expected<SlotCopies, io::StorageError> atom_slot_copies(std::uint32_t slot);
  std::expected<SlotCopies, io::StorageError> region_slot_copies(std::uint32_t slot);
  // The atom store (opened, never created, on first use) healed, then the
  // chosen copy of each of its slots as the file now holds it.
  std::expected<std::vector<SlotSummary>, io::StorageError> heal_atom_store();
  std::expected<crypto::SecretKey, io::StorageError> unwrap_region_key(const crypto::WrappedKey& wrapped) const;
  // A new region key wrapped under the region key-encryption key.
  std::expected<crypto::WrappedKey, io::StorageError> wrap_region_key(crypto::KeyView region_key) const;

  // Allocation.
  std::expected<std::pair<std::uint32_t, std::uint64_t>, io::StorageError> allocate_atom_key(
      std::uint64_t atom_id, const crypto::WrappedKey& wrapped_key);
  // The atom keys of a batch in one pass over the store (opened, and
  // created, on first use): one (slot, generation) per entry, in order.
  std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, io::StorageError> allocate_atom_keys_batch(
      std::span<const std::pair<std::uint64_t, crypto::WrappedKey>> entries);
  std::expected<std::pair<std::uint32_t, std::uint64_t>, io::StorageError> allocate_region_key(
      std::uint64_t region_id, const crypto::WrappedKey& wrapped_key);

  // Runs `body` on the atom store under its lock, opening the store (with
  // creation) on first use: the batch remember reserves and cleans slots
  // itself this way.
  Result with_atom_store(const std::function<Result(AtomKeyStore&)>& body);
  // Runs `body` holding both store locks (region store first), so that no
  // key-store change interleaves with it: a copy of the store files.
  Result with_stores_locked(const std::function<Result()>& body);

 private:
  // Never fail: the change the listeners hear of is already made.
  void tell_atom_listeners(std::vector<std::shared_ptr<AtomKeyListener>>& listeners,
                           const std::vector<std::uint64_t>& atom_ids, KeyChangeContext& context) noexcept;
  void tell_region_listeners(std::vector<std::shared_ptr<RegionKeyListener>>& listeners, std::uint64_t region_id,
                             KeyChangeContext& context) noexcept;
  Result in_opener() const;
  // The caller holds the store's mutex.
  Result open_atom_store_locked(bool create);
  Result open_region_store_locked(bool create);

  FileSystem& fs_;
  const std::string key_file_path_;
  const std::uint64_t file_id_;
  const std::optional<crypto::RegionStoreKeys> region_keys_;

  std::shared_ptr<RegionPin::Map> region_pins_;
  std::shared_ptr<AtomPinSet::Map> atom_pins_;
  std::mutex atom_listeners_mu_;
  std::vector<std::weak_ptr<AtomKeyListener>> atom_listeners_;
  std::mutex region_listeners_mu_;
  std::vector<std::weak_ptr<RegionKeyListener>> region_listeners_;

  std::mutex region_store_mu_;
  std::optional<RegionKeyStore> region_store_;
  std::mutex atom_store_mu_;
  std::optional<AtomKeyStore> atom_store_;
  // A region's count is `all_changes_` plus its entry.
  void move_sealed_changes(std::optional<std::uint64_t> region_id);
  mutable std::mutex changes_mu_;
  std::map<std::uint64_t, std::uint64_t> region_changes_;
  std::uint64_t all_changes_ = 0;
  const platform::OpenerProcess opener_;
};

}  // namespace roz::core
