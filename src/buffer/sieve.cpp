#include "buffer/sieve.h"

#include <algorithm>
#include <bit>

#include "io/frame.h"
#include "platform/fatal.h"

namespace roz::buffer {

std::uint64_t SieveCache::key_of(PageId id) { return io::frame_offset(id); }

std::expected<SieveCache, io::StorageError> SieveCache::with_capacity(std::size_t capacity, bool keep_hashes) {
  if (capacity == 0) {
    return std::unexpected(io::StorageError::io(io::IoErrorKind::InvalidInput, "cache_size must be at least 1 page"));
  }
  platform::check(capacity <= UINT32_MAX, "SieveCache::with_capacity: slot indexes fit 32 bits");
  return SieveCache(capacity, keep_hashes);
}

SieveCache::Index::Index(std::size_t capacity) {
  const std::size_t size = std::bit_ceil(std::max<std::size_t>(2 * capacity, 2));
  entries_.resize(size);
  mask_ = size - 1;
  shift_ = 64 - std::countr_zero(size);
}

std::size_t SieveCache::Index::position(std::uint64_t key) const {
  std::size_t i = home(key);
  while (entries_[i].key != key && entries_[i].key != kEmpty) i = (i + 1) & mask_;
  return i;
}

std::optional<std::uint32_t> SieveCache::Index::find(std::uint64_t key) const {
  const Entry& e = entries_[position(key)];
  if (e.key == kEmpty) return std::nullopt;
  return e.slot;
}

void SieveCache::Index::insert(std::uint64_t key, std::uint32_t slot) { entries_[position(key)] = Entry{key, slot}; }

void SieveCache::Index::erase(std::uint64_t key) {
  std::size_t i = position(key);
  platform::check(entries_[i].key == key, "SieveCache::Index::erase: the key is indexed");
  // Backward shift: an entry after the hole moves into it unless its home
  // lies in the stretch between them.
  for (std::size_t j = (i + 1) & mask_; entries_[j].key != kEmpty; j = (j + 1) & mask_) {
    const std::size_t k = home(entries_[j].key);
    const bool stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
    if (!stays) {
      entries_[i] = entries_[j];
      i = j;
    }
  }
  entries_[i] = Entry{};
}

SieveCache::SieveCache(std::size_t capacity, bool keep_hashes)
    : slots_(capacity), index_(capacity), keep_hashes_(keep_hashes) {
  free_slots_.reserve(capacity);
  // Popped from the back, so the first insertions take slots 0, 1, 2, ...
  for (std::size_t i = capacity; i > 0; --i) free_slots_.push_back(static_cast<std::uint32_t>(i - 1));
}

page::SharedPage SieveCache::get(PageId id) {
  const auto s = index_.find(key_of(id));
  if (!s) return nullptr;
  Slot& slot = slots_[*s];
  slot.visited = true;
  return slot.page;
}

void SieveCache::insert(PageId id, page::SharedPage page) {
  const std::uint64_t key = key_of(id);
  if (index_.contains(key)) return;
  if (keep_hashes_) hashes_.keep(id, page->page_hash());
  page::SharedPage victim;
  if (len_ == slots_.size()) victim = evict();
  // The slot count never changes; a full cache has just evicted one.
  if (free_slots_.empty()) {
    platform::fatal("a free slot exists whenever len < capacity or evict() just vacated one");
  }
  const std::uint32_t s = free_slots_.back();
  free_slots_.pop_back();
  slots_[s] = Slot{key, std::move(page), true};
  index_.insert(key, s);
  ++len_;
}

void SieveCache::remove(PageId id) {
  const std::uint64_t key = key_of(id);
  hashes_.forget(id);
  const auto found = index_.find(key);
  if (!found) return;
  const std::uint32_t s = *found;
  index_.erase(key);
  slots_[s].page.reset();
  free_slots_.push_back(s);
  --len_;
}

std::optional<std::size_t> SieveCache::slot_of(PageId id) const {
  const auto s = index_.find(key_of(id));
  if (!s) return std::nullopt;
  return *s;
}

page::SharedPage SieveCache::evict() {
  const std::size_t capacity = slots_.size();
  for (std::size_t step = 0; step < 2 * capacity; ++step) {
    const std::size_t s = hand_;
    hand_ = (hand_ + 1) % capacity;
    Slot& slot = slots_[s];
    if (!slot.page) continue;
    if (slot.visited) {
      slot.visited = false;
      continue;
    }
    page::SharedPage victim = std::move(slot.page);
    free_slots_.push_back(static_cast<std::uint32_t>(s));
    index_.erase(slot.key);
    --len_;
    return victim;
  }
  return nullptr;
}

}  // namespace roz::buffer
