#include "buffer/sieve.h"

#include "io/frame.h"
#include "platform/fatal.h"

namespace roz::buffer {

std::uint64_t SieveCache::key_of(PageId id) { return io::frame_offset(id); }

std::expected<SieveCache, io::StorageError> SieveCache::with_capacity(std::size_t capacity) {
  if (capacity == 0) {
    return std::unexpected(io::StorageError::io(io::IoErrorKind::InvalidInput, "cache_size must be at least 1 page"));
  }
  platform::check(capacity <= UINT32_MAX, "SieveCache::with_capacity: slot indexes fit 32 bits");
  return SieveCache(capacity);
}

SieveCache::SieveCache(std::size_t capacity) : slots_(capacity) {
  index_.reserve(capacity);
  free_slots_.reserve(capacity);
  // Popped from the back, so the first insertions take slots 0, 1, 2, ...
  for (std::size_t i = capacity; i > 0; --i) free_slots_.push_back(static_cast<std::uint32_t>(i - 1));
}

page::SharedPage SieveCache::get(PageId id) {
  const auto it = index_.find(key_of(id));
  if (it == index_.end()) return nullptr;
  Slot& slot = slots_[it->second];
  slot.visited = true;
  return slot.page;
}

void SieveCache::insert(PageId id, page::SharedPage page) {
  const std::uint64_t key = key_of(id);
  if (index_.contains(key)) return;
  page::SharedPage victim;
  if (len_ == slots_.size()) victim = evict();
  if (free_slots_.empty()) {
    platform::fatal("a free slot exists whenever len < capacity or evict() just vacated one");
  }
  const std::uint32_t s = free_slots_.back();
  free_slots_.pop_back();
  slots_[s] = Slot{key, std::move(page), true};
  index_.emplace(key, s);
  ++len_;
}

void SieveCache::remove(PageId id) {
  const auto it = index_.find(key_of(id));
  if (it == index_.end()) return;
  const std::uint32_t s = it->second;
  index_.erase(it);
  slots_[s].page.reset();
  free_slots_.push_back(s);
  --len_;
}

std::optional<std::size_t> SieveCache::slot_of(PageId id) const {
  const auto it = index_.find(key_of(id));
  if (it == index_.end()) return std::nullopt;
  return it->second;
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
