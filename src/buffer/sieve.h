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
// probe into one flat array and the index allocates nothing after creation.
//
// A cache made to keep hashes also keeps the page hash of every page it
// takes in, in a store by page id that outlives the page (page_hash_store.h):
// a commit that needs the hash of a clean page reads 28 bytes instead of
// loading, authenticating and decrypting the page, however long ago the page
// was evicted. Content under an id changes only through remove() and
// insert(), which forget and keep the id's hash, so a known hash is always
// that of the content last cached under its id.
//
// Not synchronised: the manager holds it behind its cache lock and loads
// missing pages outside that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "buffer/page_hash_store.h"
#include "io/ids.h"
#include "io/storage_error.h"
#include "page/page.h"

namespace roz::buffer {

using io::PageId;

class SieveCache {
 public:
  // Refuses a capacity of 0 ("cache_size must be at least 1 page").
  static std::expected<SieveCache, io::StorageError> with_capacity(std::size_t capacity, bool keep_hashes = false);

  // A new reference to the cached page, marking it visited; null on a miss.
  page::SharedPage get(PageId id);
  void insert(PageId id, page::SharedPage page);
  void remove(PageId id);
  using PageHash = PageHashStore::Hash;
  // The page hash of the content last cached under `id`, cached still or
  // evicted since, when the cache keeps hashes (and could keep this one).
  std::optional<PageHash> known_hash(PageId id) const { return hashes_.find(id); }
  std::size_t hash_store_bytes() const { return hashes_.bytes(); }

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

  SieveCache(std::size_t capacity, bool keep_hashes);
  // Frees one slot; returns the evicted page so that it is released only
  // after the new one is stored.
  page::SharedPage evict();

  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  Index index_;
  bool keep_hashes_;
  PageHashStore hashes_;
  std::size_t hand_ = 0;
  std::size_t len_ = 0;
};

}  // namespace roz::buffer
