// MmapIo: the backend of a database file: reads through one shared,
// read-only memory map of the whole file, writes with positional writes.
//
// Map state (base, mapping length, logical length = the file length the
// mapping covers) sits behind a readers-writer lock. Reads copy out of the
// mapping under the shared lock; frame writes run under the shared lock too
// (they go to descriptor and page cache, which the mapping shows at once),
// header writes and slot-and-selector writes under the exclusive one, so a
// reader never sees half a header write. Every change of the file length,
// and every query of it, goes through the length mutex, always taken before
// the lock. A write that finds the store too short releases the lock, grows
// the file (ensure_len) and tries again, so whatever is written is readable
// through the mapping. The mapping follows every length change, resized
// in place where it can be (MemoryMap::resize_shared); an empty store
// holds a one-byte anonymous placeholder. A file
// opened with less than 1 MiB is extended to 1 MiB. Growth allocates the
// new blocks (posix_fallocate) before the mapping covers them; a failed
// growth leaves the mapping as it was (the file may keep its new length),
// so the write that needed it fails and the store goes on: a mapping that
// cannot grow for want of address space is "out of memory while mapping
// the file at its new length of N bytes".
//
// A batch of frames is written in file order, adjacent frames gathered into
// one write. `start_writeback` is sync_file_range(SYNC_FILE_RANGE_WRITE),
// its failures dropped: the sync that follows reports what matters. `sync`
// is fdatasync: the written bytes and what reading them
// back needs, without timestamps; after a length change a full fsync, so
// the new length is durable whatever the file system keeps with data.
// `write_at_synced` writes and flushes its range in one call (RWF_DSYNC),
// one system call and no walk over the rest of the file; after a length
// change it is a write and a full sync.
//
// MmapIo owns the descriptor (and with it the file lock). Release gives up
// the lock, closes the descriptor, then unmaps. In a process forked from
// the one that opened it, every write, sync and length change is refused
// and release leaves the lock alone (platform/opener_process.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io/storage_io.h"
#include "platform/file.h"
#include "platform/memory_map.h"
#include "platform/opener_process.h"

namespace roz::io {

// The fault-injection point (platform/fault_injection.h) where a mapping
// grows: armed, the growth is refused as a short address space refuses it.
inline constexpr std::string_view kRemapFaultSite = "io.remap";

class MmapIo final : public StorageIo {
 public:
  // Maps an opened (and locked) database file. On failure the descriptor is
  // closed. A read past the end of the file (one cut short while open, or a
  // reference beyond it) says so, naming the file by `role` and `path`
  // (StorageError::in_file) when they are given.
  static std::expected<std::unique_ptr<MmapIo>, StorageError> open(platform::UniqueFd fd, std::string_view role = {},
                                                                   std::string path = {});

  ~MmapIo() override;
  MmapIo(const MmapIo&) = delete;
  MmapIo& operator=(const MmapIo&) = delete;

  IoResult read_page(std::uint64_t offset, std::span<std::uint8_t, kFrameSize> out) override;
  IoResult write_page(std::uint64_t offset, std::span<const std::uint8_t, kFrameSize> frame) override;
  IoResult read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  IoResult write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  IoResult sync() override;
  IoResult write_at_synced(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  void start_writeback(std::uint64_t offset, std::uint64_t length) override;
  // The file's size (fstat), not the logical length.
  std::expected<std::uint64_t, StorageError> len() override;
  IoResult set_len(std::uint64_t length) override;
  IoResult write_pages(std::span<const std::uint8_t> entries) override;
  IoResult write_page_refs(std::span<const FrameRef> frames) override;
  IoResult write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                   std::uint64_t slot_offset, std::span<const std::uint8_t> slot) override;

  // The length the current mapping covers.
  std::uint64_t logical_len() const;
  // `error`, found in this file, said to be about it (by role and path,
  // when they were given).
  StorageError in_this_file(StorageError error) const;

 private:
  MmapIo(platform::UniqueFd fd, platform::MemoryMap map, std::uint64_t logical, std::string_view role,
         std::string path);
  StorageError past_end(std::uint64_t end) const;
  // The refusal of a change made in a process other than the opener.
  IoResult in_opener() const;

  enum class Hold { Shared, Exclusive };
  // Runs `write()` under the lock once the store covers `required` bytes,
  // growing it first when needed.
  template <typename Write>
  IoResult write_with(std::uint64_t required, Hold hold, Write&& write);
  // Frames in file order, each run of adjacent frames in one write.
  IoResult write_frames(std::span<const FrameRef> frames);
  IoResult ensure_len(std::uint64_t required);
  // Caller holds len_mu_ and map_mu_ exclusively.
  IoResult remap_locked(std::uint64_t length);

  platform::UniqueFd fd_;
  std::mutex len_mu_;
  mutable std::shared_mutex map_mu_;
  platform::MemoryMap map_;
  std::uint64_t logical_ = 0;
  // Set by every length change (and at open, which may have extended the
  // file), cleared by the sync that made it durable.
  std::atomic<bool> length_changed_{true};
  // What errors call the file; no name when the path is empty.
  std::string role_;
  std::string path_;
  platform::OpenerProcess opener_;
};

}  // namespace roz::io
