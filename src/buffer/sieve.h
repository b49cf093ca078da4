// SieveCache: the transaction manager's cache of decrypted, validated,
// committed pages, with SIEVE eviction.
//
// A fixed array of `capacity` slots, a stack of free slots, an index from
// key to slot and a hand. A hit only sets the slot's visited flag; nothing
// moves. Eviction sweeps from the hand, clearing visited flags, and takes
// the first unvisited page; the hand stays where the sweep stopped. New
// pages start visited, so they survive the next sweep that reaches them.
//
// The key of page N is its frame's file offset, 512 + N * 8208. An insert
// never replaces a cached copy: whoever caches new content under an id that
// may be cached removes it first. Pages are shared by reference count, so an
// evicted page stays valid for every reader still holding it.
//
// The index is an open-addressing table sized once for the capacity (at
// most half full, linear probing, backward-shift deletion), so a hit is one
// probe into one flat array and nothing is allocated after creation.
//
// An evicted page leaves its page hash behind in a direct-mapped table of
// four entries a slot (a colliding eviction overwrites one): a commit that
// needs the hash of a clean page the cache no longer holds reads 28 bytes
// instead of loading, authenticating and decrypting the page. Content
// under an id changes only through remove() and insert(), which drop the
// id's retained hash, so a retained hash is always that of the content
// last cached under its id.
//
// Not synchronised: the manager holds it behind its cache lock and loads
// missing pages outside that lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "io/ids.h"
#include "io/storage_error.h"
#include "page/page.h"

namespace roz::buffer {

using io::PageId;

class SieveCache {
 public:
  // Refuses a capacity of 0 ("cache_size must be at least 1 page").
  static std::expected<SieveCache, io::StorageError> with_capacity(std::size_t capacity);

  // A new reference to the cached page, marking it visited; null on a miss.
  page::SharedPage get(PageId id);
  // f(i, page) for every ids[i] that is cached, marking it visited, with no
  // reference taken: `page` is valid during the call only. For looking at a
  // field of many pages at once: the index entries, slots and page headers
  // of a group of ids are fetched from memory together, not one after the
  // other.
  template <typename F>
  void for_each_cached(std::span<const PageId> ids, F&& f);
  void insert(PageId id, page::SharedPage page);
  void remove(PageId id);
  using PageHash = std::array<std::uint8_t, page::kPageHashSize>;
  // The page hash an evicted page left behind, if still retained.
  std::optional<PageHash> evicted_hash(PageId id) const;

  bool contains(PageId id) const { return index_.contains(key_of(id)); }
  std::size_t len() const { return len_; }
  std::size_t capacity() const { return slots_.size(); }
  std::size_t hand() const { return hand_; }
  // The slot holding a page id, for tests of the eviction order.
  std::optional<std::size_t> slot_of(PageId id) const;

  static std::uint64_t key_of(PageId id);

 private:
  struct Slot {
    std::uint64_t key = 0;
    page::SharedPage page;
    bool visited = false;
  };

  // Key -> slot, for at most the capacity's number of keys.
  class Index {
   public:
    explicit Index(std::size_t capacity);
    std::optional<std::uint32_t> find(std::uint64_t key) const;
    void prefetch(std::uint64_t key) const { __builtin_prefetch(&entries_[home(key)]); }
    bool contains(std::uint64_t key) const { return find(key).has_value(); }
    void insert(std::uint64_t key, std::uint32_t slot);
    // The key must be present.
    void erase(std::uint64_t key);

   private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Entry {
      std::uint64_t key = kEmpty;
      std::uint32_t slot = 0;
    };
    std::size_t home(std::uint64_t key) const { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    std::size_t position(std::uint64_t key) const;

    std::vector<Entry> entries_;
    std::size_t mask_;
    int shift_;
  };

  // One retained hash; the key is kNoKey when the entry is empty.
  struct Retained {
    std::uint64_t key = kNoKey;
    PageHash hash{};
  };
  static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

  explicit SieveCache(std::size_t capacity);
  std::size_t retained_at(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> retained_shift_);
  }
  void forget_retained(std::uint64_t key);
  // Frees one slot; returns the evicted page so that it is released only
  // after the new one is stored.
  page::SharedPage evict();

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  Index index_;
  std::vector<Retained> retained_;
  int retained_shift_;
  std::size_t hand_ = 0;
  std::size_t len_ = 0;
};

template <typename F>
void SieveCache::for_each_cached(std::span<const PageId> ids, F&& f) {
  constexpr std::size_t kGroup = 16;
  std::array<std::uint32_t, kGroup> found;
  std::array<bool, kGroup> hit;
  for (std::size_t start = 0; start < ids.size(); start += kGroup) {
    const std::size_t n = std::min(kGroup, ids.size() - start);
    for (std::size_t j = 0; j < n; ++j) index_.prefetch(key_of(ids[start + j]));
    for (std::size_t j = 0; j < n; ++j) {
      const auto s = index_.find(key_of(ids[start + j]));
      hit[j] = s.has_value();
      if (hit[j]) {
        found[j] = *s;
        __builtin_prefetch(&slots_[found[j]]);
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (hit[j]) __builtin_prefetch(slots_[found[j]].page.get());
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (!hit[j]) continue;
      Slot& slot = slots_[found[j]];
      slot.visited = true;
      f(start + j, *slot.page);
    }
  }
}

}  // namespace roz::buffer
