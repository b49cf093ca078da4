// PageMap: the pages one transaction holds, page id -> shared page.
//
// A write transaction keeps every page it has read or written here; the
// pages it wrote exist nowhere else until the commit. Entries are shared
// with the page cache and with readers, so an entry is edited only through
// `mutable_page`, which copies the block first when anyone else holds it.
//
// A PageIdMap of shared pages. Page pointers handed out stay valid until
// their entry is replaced or erased (the pages live in their own blocks);
// pointers to entries (`entry`) only until the next insertion or erasure.
#pragma once

#include <memory>
#include <utility>

#include "buffer/page_id_map.h"
#include "io/ids.h"
#include "page/page.h"
#include "platform/fatal.h"

namespace roz::buffer {

using io::PageId;

class PageMap {
 public:
  PageMap() : map_(64) {}

  const page::Page* find(PageId id) const {
    const page::SharedPage* p = map_.find(id);
    return p == nullptr ? nullptr : p->get();
  }
  const page::SharedPage* entry(PageId id) const { return map_.find(id); }
  bool contains(PageId id) const { return map_.contains(id); }

  // Stores `page` under `id`, releasing whatever was stored there.
  void put(PageId id, page::SharedPage page) { *map_.try_emplace(id, nullptr).first = std::move(page); }
  // Wraps a copy of `body` in a new shared page.
  void put(PageId id, const page::Page& body) { put(id, std::make_shared<page::Page>(body)); }
  // Stores `page` unless `id` is present; returns the entry's page.
  const page::Page* insert(PageId id, page::SharedPage page) {
    page::SharedPage& stored = *map_.try_emplace(id, nullptr).first;
    if (!stored) stored = std::move(page);
    return stored.get();
  }
  // Removes the entry and hands its reference over; null when absent.
  page::SharedPage take(PageId id) {
    page::SharedPage* stored = map_.find(id);
    if (stored == nullptr) return nullptr;
    page::SharedPage page = std::move(*stored);
    map_.erase(id);
    return page;
  }
  bool erase(PageId id) { return map_.erase(id); }

  // A writable body of a present page (copy-on-share). A missing page is a
  // broken invariant of the caller: every path it edits was loaded first.
  page::Page& mutable_page(PageId id) {
    page::SharedPage* stored = map_.find(id);
    if (stored == nullptr) platform::fatal("PageMap::mutable_page: page is in the page map");
    return page::make_mut(*stored);
  }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Releases every page.
  void clear() { map_.clear(); }

  template <typename F>
  void for_each(F&& f) const {
    map_.for_each(f);
  }

 private:
  PageIdMap<page::SharedPage> map_;
};

}  // namespace roz::buffer
