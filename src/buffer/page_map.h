// PageMap: the pages one transaction holds, page id -> shared page.
//
// A write transaction keeps every page it has read or written here; the
// pages it wrote exist nowhere else until the commit. Entries are shared
// with the page cache and with readers, so an entry is edited only through
// `mutable_page`, which copies the block first when anyone else holds it.
// Lookups return raw pointers that stay valid until the entry is replaced
// or erased.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#include "io/ids.h"
#include "page/page.h"
#include "platform/fatal.h"

namespace roz::buffer {

using io::PageId;

class PageMap {
 public:
  PageMap() { map_.reserve(28); }

  const page::Page* find(PageId id) const {
    const auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second.get();
  }
  const page::SharedPage* entry(PageId id) const {
    const auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(PageId id) const { return map_.contains(id); }

  // Stores `page` under `id`, releasing whatever was stored there.
  void put(PageId id, page::SharedPage page) { map_.insert_or_assign(id, std::move(page)); }
  // Wraps a copy of `body` in a new shared page.
  void put(PageId id, const page::Page& body) { put(id, std::make_shared<page::Page>(body)); }
  // Stores `page` unless `id` is present; returns the entry's page.
  const page::Page* insert(PageId id, page::SharedPage page) {
    return map_.try_emplace(id, std::move(page)).first->second.get();
  }
  // Removes the entry and hands its reference over; null when absent.
  page::SharedPage take(PageId id) {
    const auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    page::SharedPage page = std::move(it->second);
    map_.erase(it);
    return page;
  }
  bool erase(PageId id) { return map_.erase(id) != 0; }

  // A writable body of a present page (copy-on-share). A missing page is a
  // broken invariant of the caller: every path it edits was loaded first.
  page::Page& mutable_page(PageId id) {
    const auto it = map_.find(id);
    if (it == map_.end()) platform::fatal("PageMap::mutable_page: page is in the page map");
    return page::make_mut(it->second);
  }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Releases every page; the table keeps its buckets.
  void clear() { map_.clear(); }

  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [id, page] : map_) f(id, page);
  }

 private:
  std::unordered_map<PageId, page::SharedPage> map_;
};

}  // namespace roz::buffer
