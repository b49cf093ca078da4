// PageHashStore: the page hash (bytes 36..64) of every page id whose
// content the page cache has held since the database was opened, kept after
// the page itself is evicted. A commit hashes the clean children of the
// branches it rewrites and the overflow heads of the leaves it rewrites; on
// a file larger than the cache most of those pages were evicted long ago,
// and without the store each one is read, authenticated and decrypted again
// for 28 bytes.
//
// One entry per page id, in chunks of kChunkPages ids allocated when an id
// of the chunk is first kept: 28 bytes and a bit per page id, so about
// 3.5 MiB for a 1 GiB file (131,072 pages), taken only as pages are cached.
// An entry always names the content last cached under its id: content under
// an id changes only when the cache takes it in anew, and the cache keeps or
// forgets the id's entry as it does (SieveCache::insert and remove). A chunk
// that cannot be allocated is not kept, and its ids are simply unknown: an
// unknown hash costs a page read, never a wrong hash.
//
// Not synchronised: the page cache holds it under its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "io/ids.h"
#include "page/page.h"

namespace roz::buffer {

class PageHashStore {
 public:
  using Hash = std::array<std::uint8_t, page::kPageHashSize>;
  static constexpr std::size_t kChunkPages = 1024;

  PageHashStore() = default;
  PageHashStore(PageHashStore&& other) noexcept;
  PageHashStore& operator=(PageHashStore&& other) noexcept;
  ~PageHashStore();

  // Keeps `hash` (kPageHashSize bytes) as the hash of the content under
  // `id`; nothing is kept when memory for it cannot be had.
  void keep(io::PageId id, std::span<const std::uint8_t> hash) noexcept;
  void forget(io::PageId id) noexcept;
  std::optional<Hash> find(io::PageId id) const noexcept;

  // Bytes held by the chunks allocated so far.
  std::size_t bytes() const noexcept;

 private:
  struct Chunk;
  // The chunk of `id`, allocating it (and room in the directory) when asked
  // to; null when it is absent or cannot be allocated.
  Chunk* chunk_of(io::PageId id, bool allocate) noexcept;
  void release() noexcept;

  // Owned: chunk_slots_ entries, each null or a chunk.
  Chunk** chunks_ = nullptr;
  std::size_t chunk_slots_ = 0;
  std::size_t allocated_ = 0;
};

}  // namespace roz::buffer
