// MmapIo: the backend of a database file, served through one shared,
// writable memory map of the whole file.
//
// Map state (base, mapping length, logical length = the file length the
// mapping covers) sits behind a readers-writer lock; reads and syncs of a
// non-empty store share it, writes hold it exclusively only while copying.
// Every change of the file length, and every query of it, goes through the
// length mutex, always taken before the lock. A write that finds the store
// too short releases the lock, grows the file (ensure_len) and tries again.
// The mapping is replaced as a whole on every length change; an empty store
// holds a one-byte anonymous placeholder. A file opened with less than 1 MiB
// is extended to 1 MiB. Growth allocates the new blocks (posix_fallocate)
// before the mapping covers them, so running out of space is an `Io` error
// of the growth, never a fault at a store into the mapping; a failed growth
// leaves file and mapping as they were.
//
// Data reach the file through the shared mapping; `sync` is a synchronous
// msync of the whole mapping followed by a full flush of the descriptor, so
// that a grown length is durable too.
//
// MmapIo owns the descriptor (and with it the file lock). Release closes the
// descriptor first, then unmaps.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "io/storage_io.h"
#include "platform/file.h"
#include "platform/memory_map.h"

namespace roz::io {

class MmapIo final : public StorageIo {
 public:
  // Maps an opened (and locked) database file. On failure the descriptor is
  // closed.
  static std::expected<std::unique_ptr<MmapIo>, StorageError> open(platform::UniqueFd fd);

  ~MmapIo() override;
  MmapIo(const MmapIo&) = delete;
  MmapIo& operator=(const MmapIo&) = delete;

  IoResult read_page(std::uint64_t offset, std::span<std::uint8_t, kFrameSize> out) override;
  IoResult write_page(std::uint64_t offset, std::span<const std::uint8_t, kFrameSize> frame) override;
  IoResult read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  IoResult write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  IoResult sync() override;
  // The file's size (fstat), not the logical length.
  std::expected<std::uint64_t, StorageError> len() override;
  IoResult set_len(std::uint64_t length) override;
  IoResult write_pages(std::span<const std::uint8_t> entries) override;
  IoResult write_page_refs(std::span<const FrameRef> frames) override;
  IoResult write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                   std::uint64_t slot_offset, std::span<const std::uint8_t> slot) override;

  // The length the current mapping covers.
  std::uint64_t logical_len() const;

 private:
  MmapIo(platform::UniqueFd fd, platform::MemoryMap map, std::uint64_t logical);

  // Runs `copy(base)` under the exclusive lock once the store covers
  // `required` bytes, growing it first when needed.
  template <typename Copy>
  IoResult write_with(std::uint64_t required, Copy&& copy);
  IoResult ensure_len(std::uint64_t required);
  // Caller holds len_mu_ and map_mu_ exclusively.
  IoResult remap_locked(std::uint64_t length);
  // Caller holds map_mu_ (shared is enough).
  IoResult flush_locked();

  platform::UniqueFd fd_;
  std::mutex len_mu_;
  mutable std::shared_mutex map_mu_;
  platform::MemoryMap map_;
  std::uint64_t logical_ = 0;
};

}  // namespace roz::io
