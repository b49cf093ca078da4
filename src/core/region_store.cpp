#include "core/region_store.h"

#include <algorithm>

namespace roz::core {

using io::StorageError;
using key_store::copy_offset;
using key_store::corrupt;
using Result = RegionKeyStore::Result;

namespace {

std::unexpected<StorageError> fail(StorageError e) { return std::unexpected(std::move(e)); }
std::unexpected<StorageError> corrupt_error(std::string text) { return std::unexpected(corrupt(std::move(text))); }
std::string n(std::uint64_t v) { return std::to_string(v); }

const key_store::StoreKind kRegionStore = {
    kRegionStoreMagic,
    kNewRegionStoreSlots,
    kRegionStoreGrowth,
    "region key store",
    "store smaller than header",
    "no valid header copy (wrong key or corrupt store)",
    "no valid header copy",
    "region-store slot count overflow",
    "region-store header generation overflow",
};

// The slot's two copies from a whole-file image, bounded by the file
// length.
std::expected<ChosenSlot, StorageError> choose_in(crypto::KeyView key, std::span<const std::uint8_t> image,
                                                  std::uint32_t slot) {
  if (image.size() < copy_offset(slot, 0) + kStoreSlotArea) return corrupt_error("slot " + n(slot) + " out of bounds");
  return RegionKeyStore::choose_copy(key, slot, key_store::block_at(image, copy_offset(slot, 0)),
                                     key_store::block_at(image, copy_offset(slot, 1)));
}

bool copy_is(crypto::KeyView key, std::span<const std::uint8_t> image, std::uint64_t at, SlotState state,
             std::optional<std::uint64_t> gen) {
  if (image.size() < at + kStoreBlock) return false;
  const auto r = key_store::decode_slot_copy(key, key_store::block_at(image, at));
  return r && r->state == state && (!gen || r->gen == *gen);
}

}  // namespace

RegionKeyStore::RegionKeyStore(FileSystem& fs, std::string path, std::uint64_t file_id, crypto::KeyView key)
    : fs_(&fs), path_(std::move(path)), file_id_(file_id), key_(key) {}

std::expected<ChosenSlot, StorageError> RegionKeyStore::choose_copy(crypto::KeyView key, std::uint32_t slot,
                                                                    std::span<const std::uint8_t, kStoreBlock> a,
                                                                    std::span<const std::uint8_t, kStoreBlock> b) {
  auto chosen = key_store::choose_copy(key, a, b);
  if (!chosen) return corrupt_error("slot " + n(slot) + " has no valid copy");
  return *chosen;
}

std::expected<ChosenSlot, StorageError> RegionKeyStore::slot_in(std::span<const std::uint8_t> image,
                                                                std::uint32_t slot) const {
  return choose_in(key_.bytes(), image, slot);
}

std::expected<RegionKeyStore, StorageError> RegionKeyStore::open(FileSystem& fs, std::string path,
                                                                 std::uint64_t file_id, crypto::KeyView store_key,
                                                                 bool create) {
  RegionKeyStore store(fs, std::move(path), file_id, store_key);
  auto loaded = key_store::load_store(fs, store.path_, kRegionStore, file_id, store_key, create);
  if (!loaded) return fail(loaded.error());
  const std::uint32_t count = loaded->slot_count;
  store.slot_count_ = count;
  if (loaded->created) return store;
  const std::vector<std::uint8_t>* image = &loaded->image;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto chosen = store.slot_in(*image, i);
    if (!chosen) return fail(chosen.error());
    if (chosen->record.state != SlotState::Tombstone) continue;
    if (auto r = store.scrub_sibling(*image, i, chosen->record.gen, chosen->which); !r) return fail(r.error());
  }
  return store;
}

Result RegionKeyStore::scrub_sibling(std::span<const std::uint8_t> image, std::uint32_t slot, std::uint64_t gen,
                                     std::uint32_t which) {
  const std::uint64_t at = copy_offset(slot, 1 - which);
  if (copy_is(key_.bytes(), image, at, SlotState::Tombstone, std::nullopt)) return {};
  if (auto w = key_store::write_block_durable(*fs_, path_, at, key_store::tombstone_image(gen, key_.bytes())); !w) {
    return w;
  }
  auto again = key_store::read_whole(*fs_, path_);
  if (!again) return fail(again.error());
  if (!copy_is(key_.bytes(), *again, at, SlotState::Tombstone, std::nullopt)) {
    return corrupt_error("sibling scrub of slot " + n(slot) + " did not persist");
  }
  return {};
}

Result RegionKeyStore::tombstone(std::uint32_t slot, std::uint64_t region_id, std::uint64_t gen) {
  auto image = key_store::read_whole(*fs_, path_);
  if (!image) return fail(image.error());
  auto chosen = slot_in(*image, slot);
  if (!chosen) return fail(chosen.error());
  const KeyRecord& r = chosen->record;
  switch (r.state) {
    case SlotState::Free:
      return corrupt_error("forget of slot " + n(slot) + " which holds no live key");
    case SlotState::Live:
      if (r.id != region_id)
        return corrupt_error("slot " + n(slot) + " holds region " + n(r.id) + " not " + n(region_id));
      if (r.gen != gen) {
        return corrupt_error("slot " + n(slot) + " holds region " + n(region_id) + " at gen " + n(r.gen) + " not " +
                             n(gen));
      }
      if (gen == kMaxGeneration) return corrupt_error("region slot " + n(slot) + " generation overflow");
      break;
    case SlotState::Tombstone:
      if (gen == kMaxGeneration) {
        return corrupt_error("region slot " + n(slot) + " generation cannot advance past " + n(gen));
      }
      if (r.gen > gen) return scrub_sibling(*image, slot, r.gen, chosen->which);
      return corrupt_error("region slot " + n(slot) + " is tombstoned at gen " + n(r.gen) + " before " + n(gen + 1));
  }
  const StoreBlock tomb = key_store::tombstone_image(gen + 1, key_.bytes());
  const std::uint64_t at = copy_offset(slot, chosen->which);
  if (auto w = key_store::write_block_durable(*fs_, path_, at, tomb); !w) return w;
  auto again = key_store::read_whole(*fs_, path_);
  if (!again) return fail(again.error());
  if (!copy_is(key_.bytes(), *again, at, SlotState::Tombstone, gen + 1)) {
    return corrupt_error("tombstone of slot " + n(slot) + " did not persist");
  }
  return key_store::write_block_durable(*fs_, path_, copy_offset(slot, 1 - chosen->which), tomb);
}

std::vector<RegionKeyLookup> RegionKeyStore::read_slots(std::span<const std::uint32_t> slots) const {
  std::vector<RegionKeyLookup> out;
  auto fd = fs_->open_regular(path_, false);
  for (std::uint32_t slot : slots) {
    if (!fd) {
      out.emplace_back(std::unexpected(StorageError::io(fd.error())));
      continue;
    }
    if (slot >= slot_count_) {
      out.emplace_back(std::unexpected(corrupt("slot " + n(slot) + " out of bounds")));
      continue;
    }
    auto a = key_store::read_block(*fs_, fd->get(), copy_offset(slot, 0));
    auto b = a ? key_store::read_block(*fs_, fd->get(), copy_offset(slot, 1)) : a;
    if (!b) {
      out.emplace_back(std::unexpected(b.error()));
      continue;
    }
    auto chosen = choose_copy(key_.bytes(), slot, *a, *b);
    if (chosen) {
      out.emplace_back(chosen->record);
    } else {
      out.emplace_back(std::unexpected(chosen.error()));
    }
  }
  return out;
}

std::expected<std::vector<RegionKeyLookup>, StorageError> RegionKeyStore::read_slots_from_path(
    FileSystem& fs, const std::string& path, std::uint64_t file_id, crypto::KeyView key,
    std::span<const std::uint32_t> slots) {
  auto fd = fs.open_regular(path, false);
  if (!fd) return fail(StorageError::io(fd.error()));
  auto length = key_store::file_length(fs, fd->get());
  if (!length) return fail(length.error());
  std::uint32_t count = 0;
  if (*length >= kStoreHeaderArea) {
    auto a = key_store::read_block(fs, fd->get(), 0);
    if (!a) return fail(a.error());
    auto b = key_store::read_block(fs, fd->get(), kStoreBlock);
    if (!b) return fail(b.error());
    const auto header = key_store::choose_header(*a, *b, kRegionStoreMagic, file_id, key);
    if (!header) return corrupt_error("no valid header copy (wrong key or corrupt store)");
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*length / kStoreSlotArea - 1, header->slot_count));
  }
  RegionKeyStore reader(fs, path, file_id, key);
  reader.slot_count_ = count;
  return reader.read_slots(slots);
}

std::expected<std::vector<LiveRegionSlot>, StorageError> RegionKeyStore::live_slots() const {
  auto image = key_store::read_whole(*fs_, path_);
  if (!image) return fail(image.error());
  std::vector<LiveRegionSlot> out;
  for (std::uint32_t i = 0; i < slot_count_; ++i) {
    auto chosen = slot_in(*image, i);
    if (!chosen) return fail(chosen.error());
    if (chosen->record.state == SlotState::Live) out.push_back({chosen->record.id, i, chosen->record.gen});
  }
  return out;
}

std::expected<std::uint32_t, StorageError> RegionKeyStore::grow() {
  const std::uint32_t old_count = slot_count_;
  auto grown = key_store::grow_store(*fs_, path_, kRegionStore, file_id_, key_.bytes(), old_count);
  if (!grown) return fail(grown.error());
  slot_count_ = *grown;
  return old_count;
}

Result RegionKeyStore::clean_reserved_slot(std::uint32_t slot, std::uint64_t expected_owner) {
  auto image = key_store::read_whole(*fs_, path_);
  if (!image) return fail(image.error());
  auto chosen = slot_in(*image, slot);
  if (!chosen) return fail(chosen.error());
  const KeyRecord& r = chosen->record;
  switch (r.state) {
    case SlotState::Live:
      if (r.id != expected_owner) {
        return corrupt_error("reserved region slot " + n(slot) + " changed owner from " + n(expected_owner) + " to " +
                             n(r.id));
      }
      return tombstone(slot, r.id, r.gen);
    case SlotState::Tombstone:
      return scrub_sibling(*image, slot, r.gen, chosen->which);
    case SlotState::Free:
      break;
  }
  if (r.gen == kMaxGeneration) {
    return corrupt_error("region slot " + n(slot) + " generation overflow during reservation cleanup");
  }
  const StoreBlock tomb = key_store::tombstone_image(r.gen + 1, key_.bytes());
  if (auto w = key_store::write_block_durable(*fs_, path_, copy_offset(slot, chosen->which), tomb); !w) return w;
  if (auto w = key_store::write_block_durable(*fs_, path_, copy_offset(slot, 1 - chosen->which), tomb); !w) return w;
  auto again = key_store::read_whole(*fs_, path_);
  if (!again) return fail(again.error());
  for (std::uint32_t which : {0u, 1u}) {
    if (!copy_is(key_.bytes(), *again, copy_offset(slot, which), SlotState::Tombstone, r.gen + 1)) {
      return corrupt_error("cleanup of reserved region slot " + n(slot) + " did not persist");
    }
  }
  return {};
}

std::expected<std::pair<std::uint32_t, std::uint64_t>, StorageError> RegionKeyStore::allocate(
    std::uint64_t region_id, const crypto::WrappedKey& wrapped_key) {
  auto image = key_store::read_whole(*fs_, path_);
  if (!image) return fail(image.error());
  std::optional<std::uint32_t> slot;
  for (std::uint32_t i = 0; i < slot_count_ && !slot; ++i) {
    auto chosen = slot_in(*image, i);
    if (!chosen) return fail(chosen.error());
    if (chosen->record.state != SlotState::Live && chosen->record.gen < kMaxBindingGeneration) slot = i;
  }
  if (!slot) {
    auto grown = grow();
    if (!grown) return fail(grown.error());
    slot = *grown;
  }

  auto written = [&]() -> std::expected<std::uint64_t, StorageError> {
    auto now = key_store::read_whole(*fs_, path_);
    if (!now) return fail(now.error());
    auto chosen = slot_in(*now, *slot);
    if (!chosen) return fail(chosen.error());
    const std::uint64_t g = chosen->record.gen;
    if (g == kMaxGeneration) return corrupt_error("region slot " + n(*slot) + " generation overflow");
    if (g + 1 > kMaxBindingGeneration) {
      return corrupt_error("region slot " + n(*slot) + " generation exceeds the database binding range");
    }
    const std::uint64_t at = copy_offset(*slot, 1 - chosen->which);
    const StoreBlock live =
        key_store::encode_slot(KeyRecord{region_id, g + 1, wrapped_key, SlotState::Live}, key_.bytes());
    if (auto w = key_store::write_block_durable(*fs_, path_, at, live); !w) return fail(w.error());
    auto again = key_store::read_whole(*fs_, path_);
    if (!again) return fail(again.error());
    if (!copy_is(key_.bytes(), *again, at, SlotState::Live, g + 1)) {
      return corrupt_error("write_live of slot " + n(*slot) + " did not persist");
    }
    return g + 1;
  }();
  if (written) return std::pair{*slot, *written};
  if (auto cleaned = clean_reserved_slot(*slot, region_id); !cleaned) {
    return corrupt_error(key_store::error_text(written.error()) + "; additionally failed to clean region slot " +
                         n(*slot) + ": " + key_store::error_text(cleaned.error()));
  }
  return fail(written.error());
}

}  // namespace roz::core
