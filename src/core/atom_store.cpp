#include "core/atom_store.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "core/key_store_open.h"
#include "platform/out_of_memory.h"

namespace roz::core {

using io::StorageError;
using key_store::copy_offset;
using key_store::corrupt;
using Result = AtomKeyStore::Result;

namespace {

std::unexpected<StorageError> fail(StorageError e) { return std::unexpected(std::move(e)); }
std::unexpected<StorageError> corrupt_error(std::string text) {
  return std::unexpected(corrupt(std::move(text), kAtomStoreRole));
}

std::string n(std::uint64_t v) { return std::to_string(v); }

const key_store::StoreKind kAtomStore = {
    kAtomStoreMagic,
    kNewAtomStoreSlots,
    kAtomStoreGrowth,
    "atom key store",
    "atom store smaller than header",
    "no valid atom-store header copy (wrong key or corrupt store)",
    "no valid atom-store header copy",
    "atom-store slot count overflow",
    "atom-store header generation overflow",
};

// The descriptor of a store file opened for reading.
std::expected<platform::UniqueFd, StorageError> open_for_reading(FileSystem& fs, const std::string& path) {
  auto fd = fs.open_regular(path, false);
  if (!fd) return fail(StorageError::io(fd.error()));
  return std::move(*fd);
}

bool is_tombstone_at(const std::optional<KeyRecord>& r, std::optional<std::uint64_t> gen) {
  return r && r->state == SlotState::Tombstone && (!gen || r->gen == *gen);
}

// The passes over every slot read the store this many slots (1 MiB) at a
// time, so what they hold does not grow with the number of atoms.
constexpr std::uint32_t kScanSlots = 1024;

// Calls `visit(slot, copy A, copy B)` for every slot below `count` in
// order, as the file holds it when its chunk is read. A slot the file is
// too short for fails "atom slot {} out of bounds".
template <typename Visit>
std::expected<void, StorageError> scan_slots(FileSystem& fs, const std::string& path, std::uint32_t count,
                                             Visit&& visit) {
  auto fd = open_for_reading(fs, path);
  if (!fd) return fail(fd.error());
  auto length = key_store::file_length(fs, fd->get());
  if (!length) return fail(length.error());
  std::vector<std::uint8_t> chunk;
  for (std::uint32_t first = 0; first < count; first += std::min(kScanSlots, count - first)) {
    const std::uint32_t want = std::min(kScanSlots, count - first);
    const std::uint64_t begin = copy_offset(first, 0);
    const std::uint64_t on_file = *length > begin ? (*length - begin) / kStoreSlotArea : 0;
    const auto have = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, on_file));
    chunk.resize(std::size_t{have} * kStoreSlotArea);
    if (have > 0) {
      if (auto r = fs.read_exact_at(fd->get(), begin, chunk); !r) return fail(StorageError::io(r.error()));
    }
    for (std::uint32_t k = 0; k < want; ++k) {
      if (k == have) return corrupt_error("atom slot " + n(first + k) + " out of bounds");
      const std::span<const std::uint8_t> area(chunk.data() + std::size_t{k} * kStoreSlotArea, kStoreSlotArea);
      if (auto r = visit(first + k, key_store::block_at(area, 0), key_store::block_at(area, kStoreBlock)); !r) {
        return r;
      }
    }
  }
  return {};
}

}  // namespace

AtomKeyStore::AtomKeyStore(FileSystem& fs, std::string path, std::uint64_t file_id, crypto::KeyView key)
    : fs_(&fs), path_(std::move(path)), file_id_(file_id), key_(key) {}

std::expected<AtomKeyStore, StorageError> AtomKeyStore::open(FileSystem& fs, std::string path, std::uint64_t file_id,
                                                             crypto::KeyView store_key, bool create) {
  return platform::naming_out_of_memory(
      {"out of memory while opening the atom key store"}, [&]() -> std::expected<AtomKeyStore, StorageError> {
        AtomKeyStore store(fs, std::move(path), file_id, store_key);
        const std::string& p = store.path_;
        auto loaded = key_store::load_store_header(fs, p, kAtomStore, file_id, store_key, create);
        if (!loaded) return fail(loaded.error());
        const std::uint32_t count = loaded->slot_count;
        store.slot_count_ = count;
        if (loaded->created) {
          for (std::uint32_t i = count; i-- > 0;) store.push_free(i);
          return store;
        }

        std::vector<std::uint32_t> free;
        std::vector<std::pair<std::uint64_t, StoreBlock>> scrubs;
        std::vector<std::uint32_t> scrubbed_slots;
        auto scanned = scan_slots(fs, p, count, [&](std::uint32_t i, auto a, auto b) -> std::expected<void, StorageError> {
          auto chosen = choose_copy(store_key, i, a, b);
          if (!chosen) return fail(chosen.error());
          const KeyRecord& r = chosen->record;
          if (r.state != SlotState::Live && r.gen < kMaxBindingGeneration) free.push_back(i);
          if (r.state == SlotState::Tombstone &&
              !is_tombstone_at(key_store::decode_slot_copy(store_key, chosen->which == 0 ? b : a), std::nullopt)) {
            scrubs.emplace_back(copy_offset(i, 1 - chosen->which), key_store::tombstone_image(r.gen, store_key));
            scrubbed_slots.push_back(i);
          }
          return {};
        });
        if (!scanned) return fail(scanned.error());
        if (!scrubs.empty()) {
          // An erasure that stopped after its first copy is finished here.
          if (auto r = key_store::write_copies_durable(fs, p, scrubs); !r) return fail(r.error());
          auto fd = open_for_reading(fs, p);
          if (!fd) return fail(fd.error());
          for (std::size_t k = 0; k < scrubs.size(); ++k) {
            auto back = key_store::read_block(fs, fd->get(), scrubs[k].first);
            if (!back) return fail(back.error());
            if (!is_tombstone_at(key_store::decode_slot_copy(store_key, *back), std::nullopt)) {
              return corrupt_error("open scrub of atom slot " + n(scrubbed_slots[k]) + " did not persist");
            }
          }
        }
        for (auto it = free.rbegin(); it != free.rend(); ++it) store.push_free(*it);
        return store;
      });
}

std::expected<ChosenSlot, StorageError> AtomKeyStore::choose_copy(crypto::KeyView key, std::uint32_t slot,
                                                                  std::span<const std::uint8_t, kStoreBlock> a,
                                                                  std::span<const std::uint8_t, kStoreBlock> b) {
  auto chosen = key_store::choose_copy(key, a, b);
  if (!chosen) return corrupt_error("atom slot " + n(slot) + ": no valid copy");
  return *chosen;
}

namespace {

std::expected<ChosenSlot, StorageError> read_bounded(FileSystem& fs, int fd, std::uint32_t slot, std::uint32_t count,
                                                     crypto::KeyView key) {
  if (slot >= count) return corrupt_error("atom slot " + n(slot) + " out of bounds");
  auto a = key_store::read_block(fs, fd, copy_offset(slot, 0));
  if (!a) return fail(a.error());
  auto b = key_store::read_block(fs, fd, copy_offset(slot, 1));
  if (!b) return fail(b.error());
  return AtomKeyStore::choose_copy(key, slot, *a, *b);
}

// Slots read together (a fetched page's keys, a batch's reserved slots)
// mostly lie close together, so they are read in runs: one read covers the
// copies of every slot of a run. A run spans at most kMaxRunSlots slots and
// skips at most kMaxRunGap unread ones between two it needs. A run that
// cannot be read whole is read again slot by slot, so each slot gets the
// answer a read of its own would give.
constexpr std::uint32_t kMaxRunSlots = 256;
constexpr std::uint32_t kMaxRunGap = 8;

std::vector<std::expected<ChosenSlot, StorageError>> read_chosen(FileSystem& fs, int fd,
                                                                 std::span<const std::uint32_t> slots,
                                                                 std::uint32_t count, crypto::KeyView key) {
  std::vector<std::expected<ChosenSlot, StorageError>> out(slots.size());
  std::vector<std::size_t> order;
  order.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] < count) {
      order.push_back(i);
    } else {
      out[i] = corrupt_error("atom slot " + n(slots[i]) + " out of bounds");
    }
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slots[a] < slots[b]; });
  std::vector<std::uint8_t> run;
  for (std::size_t begin = 0; begin < order.size();) {
    const std::uint32_t first = slots[order[begin]];
    std::size_t end = begin + 1;
    while (end < order.size() && slots[order[end]] - slots[order[end - 1]] <= kMaxRunGap + 1 &&
           slots[order[end]] - first < kMaxRunSlots) {
      ++end;
    }
    const std::uint32_t last = slots[order[end - 1]];
    run.resize(std::size_t{last - first + 1} * kStoreSlotArea);
    const bool whole = static_cast<bool>(fs.read_exact_at(fd, copy_offset(first, 0), run));
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = order[k];
      if (!whole) {
        out[i] = read_bounded(fs, fd, slots[i], count, key);
        continue;
      }
      const std::size_t at = std::size_t{slots[i] - first} * kStoreSlotArea;
      out[i] = AtomKeyStore::choose_copy(key, slots[i], key_store::block_at(run, at),
                                         key_store::block_at(run, at + kStoreBlock));
    }
    begin = end;
  }
  return out;
}

}  // namespace

std::expected<ChosenSlot, StorageError> AtomKeyStore::read_slot(int fd, std::uint32_t slot) const {
  return read_bounded(*fs_, fd, slot, slot_count_, key_.bytes());
}

std::expected<ChosenSlot, StorageError> AtomKeyStore::read_slot_at_path(std::uint32_t slot) const {
  auto fd = open_for_reading(*fs_, path_);
  if (!fd) return fail(fd.error());
  return read_slot(fd->get(), slot);
}

void AtomKeyStore::push_free(std::uint32_t slot) {
  if (on_free_list_.contains(slot)) return;
  free_slots_.push_back(slot);
  try {
    on_free_list_.insert(slot);
  } catch (...) {
    free_slots_.pop_back();
    throw;
  }
}

// A slot is released once its key is gone, which nothing may undo or hide:
// a free list with no room for it leaves the slot unused until the store is
// next opened, and that open finds every free slot in the file.
void AtomKeyStore::release_slot(std::uint32_t slot, std::uint64_t gen) noexcept {
  if (gen >= kMaxBindingGeneration) return;  // retired
  try {
    push_free(slot);
  } catch (const std::bad_alloc&) {
  }
}

Result AtomKeyStore::tombstone(std::uint32_t slot, std::uint64_t atom_id, std::uint64_t gen) {
  auto chosen = read_slot_at_path(slot);
  if (!chosen) return fail(chosen.error());
  const KeyRecord& r = chosen->record;
  switch (r.state) {
    case SlotState::Free:
      return corrupt_error("forget of atom slot " + n(slot) + " which holds no live key");
    case SlotState::Live:
      if (r.id != atom_id)
        return corrupt_error("atom slot " + n(slot) + " holds atom " + n(r.id) + " not " + n(atom_id));
      if (r.gen != gen) {
        return corrupt_error("atom slot " + n(slot) + " holds atom " + n(atom_id) + " at gen " + n(r.gen) + " not " +
                             n(gen));
      }
      if (gen == kMaxGeneration) return corrupt_error("atom slot " + n(slot) + " generation overflow");
      break;
    case SlotState::Tombstone:
      if (gen == kMaxGeneration) {
        return corrupt_error("atom slot " + n(slot) + " generation cannot advance past " + n(gen));
      }
      if (r.gen > gen) {
        // Already erased: make sure the sibling is too.
        if (auto s = scrub_sibling(slot, r.gen, chosen->which); !s) return s;
        release_slot(slot, r.gen);
        return {};
      }
      return corrupt_error("atom slot " + n(slot) + " is tombstoned at gen " + n(r.gen) + " before " + n(gen + 1));
  }
  const StoreBlock image = key_store::tombstone_image(gen + 1, key_.bytes());
  const std::uint64_t at = copy_offset(slot, chosen->which);
  if (auto w = key_store::write_block_durable(*fs_, path_, at, image); !w) return w;
  auto back = key_store::read_copy_at(*fs_, path_, at);
  if (!back) return fail(back.error());
  if (!is_tombstone_at(key_store::decode_slot_copy(key_.bytes(), *back), gen + 1)) {
    return corrupt_error("tombstone of atom slot " + n(slot) + " did not persist");
  }
  if (auto w = key_store::write_block_durable(*fs_, path_, copy_offset(slot, 1 - chosen->which), image); !w) return w;
  release_slot(slot, gen + 1);
  return {};
}

Result AtomKeyStore::scrub_sibling(std::uint32_t slot, std::uint64_t gen, std::uint32_t which) {
  const std::uint64_t at = copy_offset(slot, 1 - which);
  auto sibling = key_store::read_copy_at(*fs_, path_, at);
  if (!sibling) return fail(sibling.error());
  if (is_tombstone_at(key_store::decode_slot_copy(key_.bytes(), *sibling), std::nullopt)) return {};
  if (auto w = key_store::write_block_durable(*fs_, path_, at, key_store::tombstone_image(gen, key_.bytes())); !w) {
    return w;
  }
  auto back = key_store::read_copy_at(*fs_, path_, at);
  if (!back) return fail(back.error());
  if (!is_tombstone_at(key_store::decode_slot_copy(key_.bytes(), *back), std::nullopt)) {
    return corrupt_error("sibling scrub of atom slot " + n(slot) + " did not persist");
  }
  return {};
}

std::expected<std::vector<SlotErasure>, StorageError> AtomKeyStore::tombstone_batch(
    std::span<const AtomBinding> bindings) {
  std::unordered_set<std::uint32_t> seen;
  for (const AtomBinding& b : bindings) {
    if (!seen.insert(b.slot).second) return corrupt_error("duplicate atom slot " + n(b.slot) + " in tombstone batch");
  }
  auto fd = open_for_reading(*fs_, path_);
  if (!fd) return fail(fd.error());

  std::vector<std::pair<std::uint64_t, StoreBlock>> firsts;
  std::vector<std::pair<std::uint64_t, StoreBlock>> siblings;
  std::vector<SlotErasure> erased;
  for (const AtomBinding& b : bindings) {
    auto chosen = read_slot(fd->get(), b.slot);
    if (!chosen) return fail(chosen.error());
    const KeyRecord& r = chosen->record;
    switch (r.state) {
      case SlotState::Live: {
        // A slot that now holds another atom was reused after this
        // binding's key was erased: nothing left to erase.
        if (r.id != b.atom_id) break;
        if (r.gen != b.gen) {
          return corrupt_error("atom slot " + n(b.slot) + " holds atom " + n(b.atom_id) + " at gen " + n(r.gen) +
                               " not " + n(b.gen));
        }
        if (b.gen == kMaxGeneration) return corrupt_error("atom slot " + n(b.slot) + " generation overflow");
        const StoreBlock image = key_store::tombstone_image(b.gen + 1, key_.bytes());
        firsts.emplace_back(copy_offset(b.slot, chosen->which), image);
        siblings.emplace_back(copy_offset(b.slot, 1 - chosen->which), image);
        erased.push_back({b.atom_id, b.gen, b.slot, b.gen + 1});
        break;
      }
      case SlotState::Free:
        return corrupt_error("forget of atom slot " + n(b.slot) + " which holds no live key");
      case SlotState::Tombstone:
        if (b.gen == kMaxGeneration) {
          return corrupt_error("atom slot " + n(b.slot) + " generation cannot advance past " + n(b.gen));
        }
        if (r.gen <= b.gen) {
          return corrupt_error("atom slot " + n(b.slot) + " is tombstoned at gen " + n(r.gen) + " before " +
                               n(b.gen + 1));
        }
        if (auto s = scrub_sibling(b.slot, r.gen, chosen->which); !s) return fail(s.error());
        release_slot(b.slot, r.gen);
        break;
    }
  }
  if (erased.empty()) return erased;

  // Every copy that held a key is destroyed and proved so before any
  // sibling is touched.
  if (auto w = key_store::write_copies_durable(*fs_, path_, firsts); !w) return fail(w.error());
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    auto back = key_store::read_copy_at(*fs_, path_, firsts[i].first);
    if (!back) return fail(back.error());
    if (!is_tombstone_at(key_store::decode_slot_copy(key_.bytes(), *back), erased[i].new_gen)) {
      return corrupt_error("tombstone_batch slot at offset " + n(firsts[i].first) + " did not persist");
    }
  }
  if (auto w = key_store::write_copies_durable(*fs_, path_, siblings); !w) return fail(w.error());
  for (const SlotErasure& e : erased) release_slot(e.slot, e.new_gen);
  return erased;
}

std::expected<std::uint32_t, StorageError> AtomKeyStore::grow(std::uint32_t at_least) {
  const std::uint32_t old_count = slot_count_;
  auto grown = key_store::grow_store(*fs_, path_, kAtomStore, file_id_, key_.bytes(), old_count, at_least);
  if (!grown) return fail(grown.error());
  for (std::uint32_t i = *grown; i-- > old_count;) push_free(i);
  slot_count_ = *grown;
  return old_count;
}

std::expected<std::uint32_t, StorageError> AtomKeyStore::reserve_slot() {
  if (free_slots_.empty()) {
    auto grown = grow();
    if (!grown) return grown;
  }
  const std::uint32_t slot = free_slots_.back();
  free_slots_.pop_back();
  on_free_list_.erase(slot);
  return slot;
}

Result AtomKeyStore::clean_reserved_slot(std::uint32_t slot, std::uint64_t expected_owner) {
  auto chosen = read_slot_at_path(slot);
  if (!chosen) return fail(chosen.error());
  const KeyRecord& r = chosen->record;
  switch (r.state) {
    case SlotState::Live:
      if (r.id != expected_owner) {
        return corrupt_error("reserved atom slot " + n(slot) + " changed owner from " + n(expected_owner) + " to " +
                             n(r.id));
      }
      return tombstone(slot, r.id, r.gen);
    case SlotState::Tombstone:
      if (auto s = scrub_sibling(slot, r.gen, chosen->which); !s) return s;
      release_slot(slot, r.gen);
      return {};
    case SlotState::Free:
      break;
  }
  if (r.gen == kMaxGeneration) {
    return corrupt_error("atom slot " + n(slot) + " generation overflow during reservation cleanup");
  }
  // A reservation never filled still costs the slot a generation: the
  // binding its caller may have recorded can never name a live key.
  const StoreBlock image = key_store::tombstone_image(r.gen + 1, key_.bytes());
  if (auto w = key_store::write_block_durable(*fs_, path_, copy_offset(slot, chosen->which), image); !w) return w;
  if (auto w = key_store::write_block_durable(*fs_, path_, copy_offset(slot, 1 - chosen->which), image); !w) return w;
  for (std::uint32_t which : {0u, 1u}) {
    auto back = key_store::read_copy_at(*fs_, path_, copy_offset(slot, which));
    if (!back) return fail(back.error());
    if (!is_tombstone_at(key_store::decode_slot_copy(key_.bytes(), *back), r.gen + 1)) {
      return corrupt_error("cleanup of reserved atom slot " + n(slot) + " did not persist");
    }
  }
  release_slot(slot, r.gen + 1);
  return {};
}

std::expected<std::pair<std::uint32_t, std::uint64_t>, StorageError> AtomKeyStore::allocate(
    std::uint64_t atom_id, const crypto::WrappedKey& wrapped_key) {
  auto slot = reserve_slot();
  if (!slot) return fail(slot.error());
  auto written = [&]() -> std::expected<std::uint64_t, StorageError> {
    auto chosen = read_slot_at_path(*slot);
    if (!chosen) return fail(chosen.error());
    const std::uint64_t g = chosen->record.gen;
    if (g == kMaxGeneration) return corrupt_error("atom slot " + n(*slot) + " generation overflow");
    if (g + 1 > kMaxBindingGeneration) {
      return corrupt_error("atom slot " + n(*slot) + " generation exceeds the database binding range");
    }
    const StoreBlock live =
        key_store::encode_slot(KeyRecord{atom_id, g + 1, wrapped_key, SlotState::Live}, key_.bytes());
    // The chosen copy keeps the previous state until the new one is proved.
    const std::uint64_t at = copy_offset(*slot, 1 - chosen->which);
    if (auto w = key_store::write_block_durable(*fs_, path_, at, live); !w) return fail(w.error());
    auto back = key_store::read_copy_at(*fs_, path_, at);
    if (!back) return fail(back.error());
    const auto r = key_store::decode_slot_copy(key_.bytes(), *back);
    if (!r || r->state != SlotState::Live || r->gen != g + 1) return corrupt_error("write_live did not persist");
    return g + 1;
  }();
  if (written) return std::pair{*slot, *written};
  if (auto cleaned = clean_reserved_slot(*slot, atom_id); !cleaned) {
    return corrupt_error(key_store::error_text(written.error()) + "; additionally failed to clean atom slot " +
                         n(*slot) + ": " + key_store::error_text(cleaned.error()));
  }
  return fail(written.error());
}

std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, StorageError> AtomKeyStore::allocate_batch(
    std::span<const std::pair<std::uint64_t, crypto::WrappedKey>> entries) {
  std::vector<std::uint32_t> reserved;
  reserved.reserve(entries.size());
  // One growth for the whole batch, since each costs three flushes; it
  // also adds up to the store's size again (at most 16,384 slots), so a run
  // of batches grows the store only now and then.
  if (free_slots_.size() < entries.size()) {
    const std::size_t missing = entries.size() - free_slots_.size();
    if (missing > 0xFFFFFFFFu) return corrupt_error("atom-store slot count overflow");
    const std::size_t ahead = std::min<std::size_t>(slot_count_, 16384);
    if (auto grown = grow(static_cast<std::uint32_t>(std::max(missing, ahead))); !grown) return fail(grown.error());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto slot = reserve_slot();
    if (!slot) {
      for (auto it = reserved.rbegin(); it != reserved.rend(); ++it) push_free(*it);
      return fail(slot.error());
    }
    reserved.push_back(*slot);
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  out.reserve(entries.size());
  auto written = [&]() -> Result {
    auto fd = open_for_reading(*fs_, path_);
    if (!fd) return fail(fd.error());
    std::vector<std::pair<std::uint64_t, StoreBlock>> copies;
    copies.reserve(entries.size());
    auto read = read_chosen(*fs_, fd->get(), reserved, slot_count_, key_.bytes());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint32_t slot = reserved[i];
      auto& chosen = read[i];
      if (!chosen) return fail(chosen.error());
      const std::uint64_t g = chosen->record.gen;
      if (g == kMaxGeneration) return corrupt_error("atom slot " + n(slot) + " generation overflow");
      if (g + 1 > kMaxBindingGeneration) {
        return corrupt_error("atom slot " + n(slot) + " generation exceeds the database binding range");
      }
      copies.emplace_back(copy_offset(slot, 1 - chosen->which),
                          key_store::encode_slot(KeyRecord{entries[i].first, g + 1, entries[i].second, SlotState::Live},
                                                 key_.bytes()));
      out.emplace_back(slot, g + 1);
    }
    if (copies.empty()) return {};
    if (auto w = key_store::write_copies_durable(*fs_, path_, copies); !w) return w;
    // The last copy marks the whole pass: one flush covered every write.
    auto back = key_store::read_copy_at(*fs_, path_, copies.back().first);
    if (!back) return fail(back.error());
    const auto r = key_store::decode_slot_copy(key_.bytes(), *back);
    if (!r || r->state != SlotState::Live || r->gen != out.back().second) {
      return corrupt_error("write_live_batch marker slot did not persist");
    }
    return {};
  }();
  if (written) return out;
  std::string cleanup;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto cleaned = clean_reserved_slot(reserved[i], entries[i].first); !cleaned) {
      if (!cleanup.empty()) cleanup += "; ";
      cleanup += "slot " + n(reserved[i]) + ": " + key_store::error_text(cleaned.error());
    }
  }
  if (cleanup.empty()) return fail(written.error());
  return corrupt_error(key_store::error_text(written.error()) + "; additionally failed to clean atom allocations: " +
                       cleanup);
}

namespace {

std::vector<AtomKeyLookup> records_of(std::vector<std::expected<ChosenSlot, StorageError>> chosen) {
  std::vector<AtomKeyLookup> out;
  out.reserve(chosen.size());
  for (auto& c : chosen) {
    if (c) {
      out.emplace_back(c->record);
    } else {
      out.emplace_back(std::unexpected(std::move(c.error())));
    }
  }
  return out;
}

}  // namespace

std::vector<AtomKeyLookup> AtomKeyStore::read_slots(std::span<const std::uint32_t> slots) const {
  auto fd = open_for_reading(*fs_, path_);
  if (!fd) return std::vector<AtomKeyLookup>(slots.size(), std::unexpected(fd.error()));
  return records_of(read_chosen(*fs_, fd->get(), slots, slot_count_, key_.bytes()));
}

std::expected<std::uint32_t, StorageError> AtomKeyStore::read_header(FileSystem& fs, int fd, std::uint64_t file_id,
                                                                     crypto::KeyView key) {
  auto length = key_store::file_length(fs, fd);
  if (!length) return fail(length.error());
  if (*length < kStoreHeaderArea) return 0u;
  auto a = key_store::read_block(fs, fd, 0);
  if (!a) return fail(a.error());
  auto b = key_store::read_block(fs, fd, kStoreBlock);
  if (!b) return fail(b.error());
  const auto header = key_store::choose_header(*a, *b, kAtomStoreMagic, file_id, key);
  if (!header) return corrupt_error("no valid atom-store header copy (wrong key or corrupt store)");
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*length / kStoreSlotArea - 1, header->slot_count));
}

std::expected<std::vector<AtomKeyLookup>, StorageError> AtomKeyStore::read_slots_from_path(
    FileSystem& fs, const std::string& path, std::uint64_t file_id, crypto::KeyView key,
    std::span<const std::uint32_t> slots) {
  auto fd = open_for_reading(fs, path);
  if (!fd) return fail(fd.error());
  auto count = read_header(fs, fd->get(), file_id, key);
  if (!count) return fail(count.error());
  return records_of(read_chosen(fs, fd->get(), slots, *count, key));
}

std::expected<bool, StorageError> AtomKeyStore::binding_is_live(FileSystem& fs, int fd, std::uint32_t slot_count,
                                                                crypto::KeyView key, const AtomBinding& binding) {
  auto chosen = read_bounded(fs, fd, binding.slot, slot_count, key);
  if (!chosen) return fail(chosen.error());
  const KeyRecord& r = chosen->record;
  return r.state == SlotState::Live && r.id == binding.atom_id && r.gen == binding.gen;
}

Result AtomKeyStore::heal() {
  return platform::naming_out_of_memory({"out of memory while checking the atom key store"}, [&]() -> Result {
    // Membership as it was before this pass.
    const std::unordered_set<std::uint32_t> listed = on_free_list_;
    return scan_slots(*fs_, path_, slot_count_, [&](std::uint32_t i, auto a, auto b) -> Result {
      auto chosen = choose_copy(key_.bytes(), i, a, b);
      if (!chosen) return fail(chosen.error());
      const KeyRecord& r = chosen->record;
      if (r.state != SlotState::Tombstone) return {};
      const bool sibling_ok =
          is_tombstone_at(key_store::decode_slot_copy(key_.bytes(), chosen->which == 0 ? b : a), std::nullopt);
      const bool on_list = listed.contains(i);
      const bool reusable = r.gen < kMaxBindingGeneration;
      if (sibling_ok && on_list == reusable) return {};
      if (!sibling_ok) {
        if (auto s = scrub_sibling(i, r.gen, chosen->which); !s) return s;
      }
      if (reusable && !on_list) push_free(i);
      if (!reusable && on_list) {
        std::erase(free_slots_, i);
        on_free_list_.erase(i);
      }
      return {};
    });
  });
}

std::expected<std::vector<SlotSummary>, StorageError> AtomKeyStore::read_all_slots() const {
  return platform::naming_out_of_memory(
      {"out of memory while reading the atom key store's slots"},
      [&]() -> std::expected<std::vector<SlotSummary>, StorageError> {
        std::vector<SlotSummary> out;
        out.reserve(slot_count_);
        auto scanned = scan_slots(*fs_, path_, slot_count_, [&](std::uint32_t i, auto a, auto b) -> Result {
          auto chosen = choose_copy(key_.bytes(), i, a, b);
          if (!chosen) return fail(chosen.error());
          const KeyRecord& r = chosen->record;
          out.push_back({r.id, r.gen, r.state});
          return {};
        });
        if (!scanned) return fail(scanned.error());
        return out;
      });
}

}  // namespace roz::core
