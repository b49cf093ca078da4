// HeldPages: the few pages a walk over a tree still needs, by reference.
//
// A range walk asks again only for the pages of its current path (a cursor
// re-reads a branch page to step to the next child), so holding the last
// pages asked for is enough for it to read each page from the cache once:
// the set keeps kCapacity pages, the one asked for least recently giving way
// to a new one, and lets go of everything when it goes. A pointer it hands
// out stays valid until kCapacity other pages were held after it; a caller
// that needs a page longer keeps its shared reference.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "io/ids.h"
#include "page/page.h"

namespace roz::buffer {

class HeldPages {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The held page `id`, or null.
  const page::SharedPage* find(io::PageId id) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (slots_[i].id == id) {
        slots_[i].last_use = ++clock_;
        return &slots_[i].page;
      }
    }
    return nullptr;
  }

  // Holds `page` under `id` (not held yet) in place of the page asked for
  // least recently; returns the held reference.
  const page::SharedPage& hold(io::PageId id, page::SharedPage page) {
    std::size_t at = used_;
    if (used_ < kCapacity) {
      ++used_;
    } else {
      at = 0;
      for (std::size_t i = 1; i < kCapacity; ++i) {
        if (slots_[i].last_use < slots_[at].last_use) at = i;
      }
    }
    slots_[at] = Slot{id, ++clock_, std::move(page)};
    return slots_[at].page;
  }

 private:
  struct Slot {
    io::PageId id = 0;
    std::uint64_t last_use = 0;
    page::SharedPage page;
  };

  std::array<Slot, kCapacity> slots_{};
  std::size_t used_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace roz::buffer
