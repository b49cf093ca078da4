// PageMap: the pages one transaction holds, page id -> shared page.
//
// A write transaction keeps every page it has read or written here; the
// pages it wrote exist nowhere else until the commit. Entries are shared
// with the page cache and with readers, so an entry is edited only through
// `mutable_page`, which copies the block first when anyone else holds it.
//
// An open-addressing table with linear probing and backward-shift
// deletion, at most half full; 0xFFFFFFFF, never a page id, marks an empty
// slot. Page pointers handed out stay valid until their entry is replaced
// or erased (the pages live in their own blocks); pointers to entries
// (`entry`) only until the next insertion or erasure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "io/ids.h"
#include "page/page.h"
#include "platform/fatal.h"

namespace roz::buffer {

using io::PageId;

class PageMap {
 public:
  PageMap() : slots_(kInitialSlots), mask_(kInitialSlots - 1) {}

  const page::Page* find(PageId id) const {
    const Slot* s = lookup(id);
    return s == nullptr ? nullptr : s->page.get();
  }
  const page::SharedPage* entry(PageId id) const {
    const Slot* s = lookup(id);
    return s == nullptr ? nullptr : &s->page;
  }
  bool contains(PageId id) const { return lookup(id) != nullptr; }

  // Stores `page` under `id`, releasing whatever was stored there.
  void put(PageId id, page::SharedPage page) { slot_for_insert(id).page = std::move(page); }
  // Wraps a copy of `body` in a new shared page.
  void put(PageId id, const page::Page& body) { put(id, std::make_shared<page::Page>(body)); }
  // Stores `page` unless `id` is present; returns the entry's page.
  const page::Page* insert(PageId id, page::SharedPage page) {
    Slot& s = slot_for_insert(id);
    if (!s.page) s.page = std::move(page);
    return s.page.get();
  }
  // Removes the entry and hands its reference over; null when absent.
  page::SharedPage take(PageId id) {
    const std::size_t i = index_of(id);
    if (i == kNone) return nullptr;
    page::SharedPage page = std::move(slots_[i].page);
    remove_at(i);
    return page;
  }
  bool erase(PageId id) {
    const std::size_t i = index_of(id);
    if (i == kNone) return false;
    remove_at(i);
    return true;
  }

  // A writable body of a present page (copy-on-share). A missing page is a
  // broken invariant of the caller: every path it edits was loaded first.
  page::Page& mutable_page(PageId id) {
    const std::size_t i = index_of(id);
    if (i == kNone) platform::fatal("PageMap::mutable_page: page is in the page map");
    return page::make_mut(slots_[i].page);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Releases every page; the table keeps its slots unless it is far larger
  // than what it held (one huge transaction must not make every later
  // clear slow).
  void clear() {
    if (size_ == 0) return;
    if (slots_.size() > kKeptSlots && size_ < slots_.size() / 8) {
      slots_ = std::vector<Slot>(kInitialSlots);
      mask_ = kInitialSlots - 1;
      size_ = 0;
      return;
    }
    for (Slot& s : slots_) {
      s.id = kEmpty;
      s.page.reset();
    }
    size_ = 0;
  }

  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.id != kEmpty) f(s.id, s.page);
    }
  }

 private:
  static constexpr PageId kEmpty = io::kInvalidPageId;
  static constexpr std::size_t kInitialSlots = 64;
  static constexpr std::size_t kKeptSlots = 1 << 14;
  static constexpr std::size_t kNone = ~std::size_t{0};

  struct Slot {
    PageId id = kEmpty;
    page::SharedPage page;
  };

  std::size_t home(PageId id) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  std::size_t index_of(PageId id) const {
    for (std::size_t i = home(id);; i = (i + 1) & mask_) {
      if (slots_[i].id == id) return i;
      if (slots_[i].id == kEmpty) return kNone;
    }
  }
  const Slot* lookup(PageId id) const {
    const std::size_t i = index_of(id);
    return i == kNone ? nullptr : &slots_[i];
  }
  Slot& slot_for_insert(PageId id) {
    platform::check(id != kEmpty, "PageMap: 0xFFFFFFFF is not a page id");
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = home(id);
    while (slots_[i].id != kEmpty && slots_[i].id != id) i = (i + 1) & mask_;
    if (slots_[i].id == kEmpty) {
      slots_[i].id = id;
      ++size_;
    }
    return slots_[i];
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.size() * 2);
    mask_ = slots_.size() - 1;
    for (Slot& s : old) {
      if (s.id == kEmpty) continue;
      std::size_t i = home(s.id);
      while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }
  // Backward-shift deletion keeps every probe sequence unbroken.
  void remove_at(std::size_t i) {
    for (std::size_t j = (i + 1) & mask_; slots_[j].id != kEmpty; j = (j + 1) & mask_) {
      const std::size_t k = home(slots_[j].id);
      // Entry j may fill the hole at i unless its home lies in (i, j].
      const bool stays = i <= j ? (k > i && k <= j) : (k > i || k <= j);
      if (!stays) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i].id = kEmpty;
    slots_[i].page.reset();
    --size_;
  }

  std::vector<Slot> slots_;
  std::size_t mask_;
  std::size_t size_ = 0;
};

}  // namespace roz::buffer
