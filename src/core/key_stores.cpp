#include "core/file_roles.h"
#include "core/key_stores.h"

#include <new>

#include "crypto/key_wrap.h"
#include "platform/fatal.h"

namespace roz::core {

using io::StorageError;
using Result = KeyStores::Result;

struct RegionPin::Map {
  mutable std::mutex mu;
  std::map<std::uint64_t, std::uint64_t> counts;
};

struct AtomPinSet::Map {
  mutable std::mutex mu;
  std::map<std::uint64_t, std::uint64_t> counts;
};

namespace {

std::unexpected<StorageError> fail(StorageError e) { return std::unexpected(std::move(e)); }

// Slot `slot` of an open store as its file holds it now.
template <typename Store>
std::expected<SlotCopies, StorageError> read_slot_copies(FileSystem& fs, crypto::KeyView key, std::string_view role,
                                                         const Store& store, std::uint32_t slot) {
  auto image = key_store::read_whole(fs, store.path());
  if (!image) return fail(std::move(image.error()).in_file(role, store.path()));
  return key_store::slot_copies(key, *image, slot, store.slot_count());
}

template <typename Map>
void release_one(Map& map, std::uint64_t id) {
  auto it = map.counts.find(id);
  if (it == map.counts.end()) return;
  if (--it->second == 0) map.counts.erase(it);
}

// Strong references to the listeners that still exist; the others are
// dropped from the list.
template <typename Listener>
std::vector<std::shared_ptr<Listener>> live_listeners(std::mutex& mu, std::vector<std::weak_ptr<Listener>>& list) {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<Listener>> out;
  std::vector<std::weak_ptr<Listener>> kept;
  for (auto& weak : list) {
    if (auto strong = weak.lock()) {
      out.push_back(std::move(strong));
      kept.push_back(std::move(weak));
    }
  }
  list = std::move(kept);
  return out;
}

}  // namespace

RegionPin::RegionPin(RegionPin&& other) noexcept : map_(std::move(other.map_)), id_(other.id_) {}

RegionPin::~RegionPin() {
  if (!map_) return;
  std::lock_guard lock(map_->mu);
  release_one(*map_, id_);
}

AtomPinSet::AtomPinSet(AtomPinSet&& other) noexcept : map_(std::move(other.map_)), ids_(std::move(other.ids_)) {}

AtomPinSet::~AtomPinSet() {
  if (!map_) return;
  std::lock_guard lock(map_->mu);
  for (std::uint64_t id : ids_) release_one(*map_, id);
}

KeyStores::KeyStores(FileSystem& fs, const std::string& key_file_path, std::uint64_t file_id,
                     std::optional<crypto::RegionStoreKeys> region_keys)
    : fs_(fs),
      key_file_path_(key_file_path),
      file_id_(file_id),
      region_keys_(std::move(region_keys)),
      region_pins_(std::make_shared<RegionPin::Map>()),
      atom_pins_(std::make_shared<AtomPinSet::Map>()) {}

std::string KeyStores::atom_store_path() const {
  return key_store::with_extension(key_file_path_, kAtomStoreExtension);
}

std::string KeyStores::region_store_path() const {
  return key_store::with_extension(key_file_path_, kRegionStoreExtension);
}

RegionPin KeyStores::pin_region(std::uint64_t region_id) {
  std::lock_guard lock(region_pins_->mu);
  ++region_pins_->counts[region_id];
  return RegionPin(region_pins_, region_id);
}

bool KeyStores::is_region_pinned(std::uint64_t region_id) const {
  std::lock_guard lock(region_pins_->mu);
  return region_pins_->counts.contains(region_id);
}

AtomPinSet KeyStores::pin_atoms(std::span<const std::uint64_t> atom_ids) {
  platform::check(!atom_ids.empty(), "KeyStores::pin_atoms: a pin set should name at least one atom");
  std::lock_guard lock(atom_pins_->mu);
  for (std::uint64_t id : atom_ids) ++atom_pins_->counts[id];
  return AtomPinSet(atom_pins_, std::vector<std::uint64_t>(atom_ids.begin(), atom_ids.end()));
}

Result KeyStores::ensure_atoms_unpinned(std::span<const std::uint64_t> atom_ids) const {
  std::lock_guard lock(atom_pins_->mu);
  for (std::uint64_t id : atom_ids) {
    if (atom_pins_->counts.contains(id)) return fail(StorageError::AtomInUse{id});
  }
  return {};
}

void KeyStores::add_atom_listener(std::weak_ptr<AtomKeyListener> listener) {
  std::lock_guard lock(atom_listeners_mu_);
  atom_listeners_.push_back(std::move(listener));
}

void KeyStores::add_region_listener(std::weak_ptr<RegionKeyListener> listener) {
  std::lock_guard lock(region_listeners_mu_);
  region_listeners_.push_back(std::move(listener));
}

namespace {

// What a listener handed back goes to the caller's context; one that finds
// no room there is released now instead of after the caller's locks.
void defer(KeyChangeContext& context, OpaqueValue value) noexcept {
  try {
    context.deferred.push_back(std::move(value));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

std::vector<OpaqueValue> KeyStores::notify_region_listeners(std::uint64_t region_id) {
  std::vector<OpaqueValue> values;
  for (auto& listener : live_listeners(region_listeners_mu_, region_listeners_)) {
    if (auto v = (*listener)(region_id)) values.push_back(std::move(*v));
    listener.reset();
  }
  return values;
}

// The change is made by the time the listeners hear of it, and nothing may
// undo or hide it: a listener that runs out of memory keeping up drops
// what it cannot bring up to date itself, and its failure ends here.
void KeyStores::tell_atom_listeners(std::vector<std::shared_ptr<AtomKeyListener>>& listeners,
                                    const std::vector<std::uint64_t>& atom_ids, KeyChangeContext& context) noexcept {
  for (auto& listener : listeners) {
    try {
      for (OpaqueValue& v : (*listener)(atom_ids)) defer(context, std::move(v));
    } catch (const std::bad_alloc&) {
    }
    listener.reset();
  }
}

void KeyStores::tell_region_listeners(std::vector<std::shared_ptr<RegionKeyListener>>& listeners,
                                      std::uint64_t region_id, KeyChangeContext& context) noexcept {
  for (auto& listener : listeners) {
    try {
      if (auto v = (*listener)(region_id)) defer(context, std::move(*v));
    } catch (const std::bad_alloc&) {
    }
    listener.reset();
  }
}

Result KeyStores::in_opener() const {
  if (opener_.current()) return {};
  return fail(StorageError::io(IoErrorKind::Other, opener_.refusal()));
}

Result KeyStores::open_atom_store_locked(bool create) {
  if (atom_store_) return {};
  if (!region_keys_) return fail(StorageError::RegionKeysDisabled{});
  auto store = AtomKeyStore::open(fs_, atom_store_path(), file_id_, region_keys_->mac_key.bytes(), create);
  if (!store) return fail(std::move(store.error()).in_file(kAtomStoreRole, atom_store_path()));
  atom_store_.emplace(std::move(*store));
  return {};
}

Result KeyStores::open_region_store_locked(bool create) {
  if (region_store_) return {};
  if (!region_keys_) return fail(StorageError::RegionKeysDisabled{});
  auto store = RegionKeyStore::open(fs_, region_store_path(), file_id_, region_keys_->mac_key.bytes(), create);
  if (!store) return fail(std::move(store.error()).in_file(kRegionStoreRole, region_store_path()));
  region_store_.emplace(std::move(*store));
  return {};
}

std::uint64_t KeyStores::sealed_changes(std::uint64_t region_id) const {
  std::lock_guard lock(changes_mu_);
  auto it = region_changes_.find(region_id);
  return all_changes_ + (it == region_changes_.end() ? 0 : it->second);
}

std::uint64_t KeyStores::note_sealed_change(std::uint64_t region_id) {
  std::lock_guard lock(changes_mu_);
  auto it = region_changes_.find(region_id);
  if (it == region_changes_.end()) {
    try {
      it = region_changes_.emplace(region_id, 0).first;
    } catch (const std::bad_alloc&) {
      // No room for the region's own count: every count moves instead.
      return all_changes_++;
    }
  }
  return all_changes_ + it->second++;
}

void KeyStores::move_sealed_changes(std::optional<std::uint64_t> region_id) {
  if (region_id) {
    (void)note_sealed_change(*region_id);
    return;
  }
  std::lock_guard lock(changes_mu_);
  ++all_changes_;
}

std::expected<std::vector<SlotErasure>, StorageError> KeyStores::tombstone_atom_keys(
    KeyChangeContext& context, std::span<const AtomBinding> bindings, std::optional<std::uint64_t> region_id) {
  if (auto here = in_opener(); !here) return fail(here.error());
  if (bindings.empty()) return std::vector<SlotErasure>{};
  std::vector<std::uint64_t> ids;
  for (const AtomBinding& b : bindings) ids.push_back(b.atom_id);
  if (auto unpinned = ensure_atoms_unpinned(ids); !unpinned) return fail(unpinned.error());
  // Taken before the keys change, so that no allocation comes between the
  // change and the telling of it.
  auto listeners = live_listeners(atom_listeners_mu_, atom_listeners_);

  std::expected<std::vector<SlotErasure>, StorageError> result;
  {
    std::lock_guard lock(atom_store_mu_);
    if (auto opened = open_atom_store_locked(false); !opened) {
      result = fail(opened.error());
    } else {
      move_sealed_changes(region_id);
      result = atom_store_->tombstone_batch(bindings);
      move_sealed_changes(region_id);
    }
  }
  // Listeners hear of every attempt that got past the pins.
  tell_atom_listeners(listeners, ids, context);
  return result;
}

Result KeyStores::forget_region_key(KeyChangeContext& context, std::uint32_t slot, std::uint64_t region_id,
                                    std::uint64_t gen) {
  if (auto here = in_opener(); !here) return here;
  if (is_region_pinned(region_id)) return fail(StorageError::RegionInUse{region_id});
  auto listeners = live_listeners(region_listeners_mu_, region_listeners_);
  Result result;
  {
    std::lock_guard lock(region_store_mu_);
    result = open_region_store_locked(false);
    if (result) {
      move_sealed_changes(region_id);
      result = region_store_->tombstone(slot, region_id, gen);
      move_sealed_changes(region_id);
    }
  }
  tell_region_listeners(listeners, region_id, context);
  return result;
}

std::expected<std::vector<AtomKeyLookup>, StorageError> KeyStores::read_atom_slots_each(
    std::span<const std::uint32_t> slots) {
  std::lock_guard lock(atom_store_mu_);
  if (slots.empty()) return std::vector<AtomKeyLookup>{};
  if (atom_store_) return atom_store_->read_slots(slots);
  if (!region_keys_) return fail(StorageError::RegionKeysDisabled{});
  return AtomKeyStore::read_slots_from_path(fs_, atom_store_path(), file_id_, region_keys_->mac_key.bytes(), slots);
}

std::expected<std::vector<KeyRecord>, StorageError> KeyStores::read_atom_slots(std::span<const std::uint32_t> slots) {
  auto lookups = read_atom_slots_each(slots);
  if (!lookups) return fail(lookups.error());
  std::vector<KeyRecord> out;
  for (auto& lookup : *lookups) {
    if (!lookup) return fail(lookup.error());
    out.push_back(*lookup);
  }
  return out;
}

std::expected<std::vector<RegionKeyLookup>, StorageError> KeyStores::region_slot_records(
    std::span<const std::uint32_t> slots) {
  if (slots.empty()) return std::vector<RegionKeyLookup>{};
  std::lock_guard lock(region_store_mu_);
  if (region_store_) return region_store_->read_slots(slots);
  if (!region_keys_) return fail(StorageError::RegionKeysDisabled{});
  return RegionKeyStore::read_slots_from_path(fs_, region_store_path(), file_id_, region_keys_->mac_key.bytes(), slots);
}

std::expected<KeyRecord, StorageError> KeyStores::read_region_slot(std::uint32_t slot) {
  const std::uint32_t one[] = {slot};
  auto lookups = region_slot_records(one);
  if (!lookups) return fail(lookups.error());
  return std::move(lookups->front());
}

std::expected<std::vector<LiveRegionSlot>, StorageError> KeyStores::live_region_slots() {
  std::lock_guard lock(region_store_mu_);
  if (auto opened = open_region_store_locked(false); !opened) return fail(opened.error());
  return region_store_->live_slots();
}

std::expected<SlotCopies, StorageError> KeyStores::atom_slot_copies(std::uint32_t slot) {
  std::lock_guard lock(atom_store_mu_);
  if (auto opened = open_atom_store_locked(false); !opened) return fail(opened.error());
  return read_slot_copies(fs_, region_keys_->mac_key.bytes(), kAtomStoreRole, *atom_store_, slot);
}

std::expected<SlotCopies, StorageError> KeyStores::region_slot_copies(std::uint32_t slot) {
  std::lock_guard lock(region_store_mu_);
  if (auto opened = open_region_store_locked(false); !opened) return fail(opened.error());
  return read_slot_copies(fs_, region_keys_->mac_key.bytes(), kRegionStoreRole, *region_store_, slot);
}

std::expected<std::vector<SlotSummary>, StorageError> KeyStores::heal_atom_store() {
  if (auto here = in_opener(); !here) return fail(here.error());
  std::lock_guard lock(atom_store_mu_);
  if (auto opened = open_atom_store_locked(false); !opened) return fail(opened.error());
  if (auto healed = atom_store_->heal(); !healed) return fail(healed.error());
  return atom_store_->read_all_slots();
}

std::expected<crypto::SecretKey, StorageError> KeyStores::unwrap_region_key(const crypto::WrappedKey& wrapped) const {
  if (!region_keys_) return fail(StorageError::RegionKeysDisabled{});
  auto key = crypto::aes_kw_unwrap(region_keys_->wrap_key.bytes(), wrapped);
  if (!key) return fail(StorageError::KeyUnwrapFailed{});
  return std::move(*key);
}

std::expected<crypto::WrappedKey, StorageError> KeyStores::wrap_region_key(crypto::KeyView region_key) const {
  if (!region_keys_) return fail(StorageError::RegionKeysDisabled{});
  return crypto::aes_kw_wrap(region_keys_->wrap_key.bytes(), region_key);
}

std::expected<std::pair<std::uint32_t, std::uint64_t>, StorageError> KeyStores::allocate_atom_key(
    std::uint64_t atom_id, const crypto::WrappedKey& wrapped_key) {
  if (auto here = in_opener(); !here) return fail(here.error());
  std::lock_guard lock(atom_store_mu_);
  if (auto opened = open_atom_store_locked(true); !opened) return fail(opened.error());
  return atom_store_->allocate(atom_id, wrapped_key);
}

std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, StorageError> KeyStores::allocate_atom_keys_batch(
    std::span<const std::pair<std::uint64_t, crypto::WrappedKey>> entries) {
  if (auto here = in_opener(); !here) return fail(here.error());
  std::lock_guard lock(atom_store_mu_);
  if (auto opened = open_atom_store_locked(true); !opened) return fail(opened.error());
  return atom_store_->allocate_batch(entries);
}

std::expected<std::pair<std::uint32_t, std::uint64_t>, StorageError> KeyStores::allocate_region_key(
    std::uint64_t region_id, const crypto::WrappedKey& wrapped_key) {
  if (auto here = in_opener(); !here) return fail(here.error());
  std::lock_guard lock(region_store_mu_);
  if (auto opened = open_region_store_locked(true); !opened) return fail(opened.error());
  return region_store_->allocate(region_id, wrapped_key);
}

Result KeyStores::with_atom_store(const std::function<Result(AtomKeyStore&)>& body) {
  if (auto here = in_opener(); !here) return here;
  std::lock_guard lock(atom_store_mu_);
  if (auto opened = open_atom_store_locked(true); !opened) return opened;
  return body(*atom_store_);
}

Result KeyStores::with_stores_locked(const std::function<Result()>& body) {
  std::lock_guard region(region_store_mu_);
  std::lock_guard atom(atom_store_mu_);
  return body();
}

}  // namespace roz::core
