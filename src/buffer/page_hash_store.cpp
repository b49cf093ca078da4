#include "buffer/page_hash_store.h"

#include <algorithm>
#include <new>
#include <utility>

namespace roz::buffer {

struct PageHashStore::Chunk {
  std::array<std::uint64_t, kChunkPages / 64> present{};
  std::array<Hash, kChunkPages> hashes;
};

PageHashStore::PageHashStore(PageHashStore&& other) noexcept
    : chunks_(std::exchange(other.chunks_, nullptr)),
      chunk_slots_(std::exchange(other.chunk_slots_, 0)),
      allocated_(std::exchange(other.allocated_, 0)) {}

PageHashStore& PageHashStore::operator=(PageHashStore&& other) noexcept {
  if (this != &other) {
    release();
    chunks_ = std::exchange(other.chunks_, nullptr);
    chunk_slots_ = std::exchange(other.chunk_slots_, 0);
    allocated_ = std::exchange(other.allocated_, 0);
  }
  return *this;
}

PageHashStore::~PageHashStore() { release(); }

void PageHashStore::release() noexcept {
  for (std::size_t i = 0; i < chunk_slots_; ++i) delete chunks_[i];
  delete[] chunks_;
  chunks_ = nullptr;
  chunk_slots_ = 0;
  allocated_ = 0;
}

PageHashStore::Chunk* PageHashStore::chunk_of(io::PageId id, bool allocate) noexcept {
  const std::size_t at = id / kChunkPages;
  if (at >= chunk_slots_) {
    if (!allocate) return nullptr;
    // Doubled, so that a growing file moves the directory a few times only.
    const std::size_t slots = std::max(at + 1, 2 * chunk_slots_);
    Chunk** grown = new (std::nothrow) Chunk* [slots] {};
    if (grown == nullptr) return nullptr;
    std::copy_n(chunks_, chunk_slots_, grown);
    delete[] chunks_;
    chunks_ = grown;
    chunk_slots_ = slots;
  }
  if (chunks_[at] == nullptr && allocate) {
    chunks_[at] = new (std::nothrow) Chunk;
    if (chunks_[at] != nullptr) ++allocated_;
  }
  return chunks_[at];
}

void PageHashStore::keep(io::PageId id, std::span<const std::uint8_t> hash) noexcept {
  Chunk* chunk = chunk_of(id, true);
  if (chunk == nullptr) return;
  const std::size_t i = id % kChunkPages;
  std::copy_n(hash.begin(), std::min(hash.size(), chunk->hashes[i].size()), chunk->hashes[i].begin());
  chunk->present[i / 64] |= std::uint64_t{1} << (i % 64);
}

void PageHashStore::forget(io::PageId id) noexcept {
  Chunk* chunk = chunk_of(id, false);
  if (chunk == nullptr) return;
  const std::size_t i = id % kChunkPages;
  chunk->present[i / 64] &= ~(std::uint64_t{1} << (i % 64));
}

std::optional<PageHashStore::Hash> PageHashStore::find(io::PageId id) const noexcept {
  const std::size_t at = id / kChunkPages;
  if (at >= chunk_slots_ || chunks_[at] == nullptr) return std::nullopt;
  const Chunk& chunk = *chunks_[at];
  const std::size_t i = id % kChunkPages;
  if ((chunk.present[i / 64] >> (i % 64) & 1) == 0) return std::nullopt;
  return chunk.hashes[i];
}

std::size_t PageHashStore::bytes() const noexcept {
  return allocated_ * sizeof(Chunk) + chunk_slots_ * sizeof(Chunk*);
}

}  // namespace roz::buffer
