// PageIdMap and PageIdSet: flat tables keyed by page id, for bookkeeping
// that touches every entry of a commit (pending-free entries, taken and
// freed ids) and would otherwise allocate a node per entry.
//
// Open addressing with linear probing and backward-shift deletion, at most
// half full; 0xFFFFFFFF, never a page id, marks an empty slot. Pointers to
// values stay valid only until the next insertion or erasure. Iteration
// order is the table's, not the ids': callers that need an order sort.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "io/ids.h"
#include "platform/fatal.h"

namespace roz::buffer {

template <typename V>
class PageIdMap {
 public:
  PageIdMap() = default;
  // Starts with `slots` slots (a power of two), and goes back to them when
  // a clear finds the table far larger than what it held.
  explicit PageIdMap(std::size_t slots) : initial_(slots) { reset(); }

  const V* find(io::PageId id) const {
    const std::size_t i = index_of(id);
    return i == kNone ? nullptr : &slots_[i].value;
  }
  V* find(io::PageId id) {
    const std::size_t i = index_of(id);
    return i == kNone ? nullptr : &slots_[i].value;
  }
  bool contains(io::PageId id) const { return index_of(id) != kNone; }

  // The value under `id`, and whether it was inserted now (else it is left
  // as it was).
  std::pair<V*, bool> try_emplace(io::PageId id, const V& value) {
    platform::check(id != io::kInvalidPageId, "PageIdMap: 0xFFFFFFFF is not a page id");
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = home(id);
    while (slots_[i].id != kEmpty) {
      if (slots_[i].id == id) return {&slots_[i].value, false};
      i = (i + 1) & mask_;
    }
    slots_[i] = {id, value};
    ++size_;
    return {&slots_[i].value, true};
  }
  void insert_or_assign(io::PageId id, const V& value) {
    auto [v, inserted] = try_emplace(id, value);
    if (!inserted) *v = value;
  }
  bool erase(io::PageId id) {
    std::size_t i = index_of(id);
    if (i == kNone) return false;
    for (std::size_t j = (i + 1) & mask_; slots_[j].id != kEmpty; j = (j + 1) & mask_) {
      const std::size_t k = home(slots_[j].id);
      // Entry j may fill the hole at i unless its home lies in (i, j].
      const bool stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
      if (!stays) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }

  void reserve(std::size_t n) {
    while (2 * n > slots_.size()) grow();
  }
  // Drops every entry; the table keeps its slots unless it is far larger
  // than what it held (one huge transaction must not make every later
  // clear slow). Allocates nothing: a table let go takes its initial size
  // again at the next insertion.
  void clear() noexcept {
    if (size_ == 0) return;
    if (slots_.size() > kKeptSlots && size_ < slots_.size() / 8) {
      slots_ = std::vector<Slot>();
      mask_ = 0;
      size_ = 0;
      return;
    }
    for (Slot& s : slots_) s = Slot{};
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.id != kEmpty) f(s.id, s.value);
    }
  }

 private:
  static constexpr io::PageId kEmpty = io::kInvalidPageId;
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kKeptSlots = 1 << 14;

  struct Slot {
    io::PageId id = kEmpty;
    V value{};
  };

  std::size_t home(io::PageId id) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  std::size_t index_of(io::PageId id) const {
    if (size_ == 0) return kNone;
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      if (slots_[i].id == id) return i;
      if (slots_[i].id == kEmpty) return kNone;
    }
  }
  void reset() {
    slots_ = std::vector<Slot>(initial_);
    mask_ = initial_ == 0 ? 0 : initial_ - 1;
    size_ = 0;
  }
  // The new table is allocated first: memory that runs out leaves the map
  // as it was.
  void grow() {
    std::vector<Slot> old(slots_.empty() ? std::max<std::size_t>(initial_, 16) : slots_.size() * 2);
    slots_.swap(old);
    mask_ = slots_.size() - 1;
    for (Slot& s : old) {
      if (s.id == kEmpty) continue;
      std::size_t i = home(s.id);
      while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::size_t initial_ = 0;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

class PageIdSet {
 public:
  PageIdSet() = default;
  template <typename Range>
  explicit PageIdSet(const Range& ids) {
    map_.reserve(std::size(ids));
    for (io::PageId id : ids) insert(id);
  }

  // False when `id` was there already.
  bool insert(io::PageId id) { return map_.try_emplace(id, Unit{}).second; }
  bool erase(io::PageId id) { return map_.erase(id); }
  bool contains(io::PageId id) const { return map_.contains(id); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  struct Unit {};
  PageIdMap<Unit> map_;
};

}  // namespace roz::buffer
