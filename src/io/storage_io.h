// StorageIo: the one interface through which every byte of a database goes.
//
// Positional reads and writes of 8208-byte page frames and of raw ranges
// (the 512-byte header), durability, and the length of the store. The
// transaction manager owns exactly one backend (MmapIo over a file, MemoryIo
// for an in-memory database; tests wrap one in a fault-injecting backend)
// and shares it with every thread of the database: implementations are
// thread-safe.
//
// Every offset-taking operation first checks that offset + length fits a
// signed 64-bit value ("I/O range exceeds the addressable byte range");
// batches check every entry before writing any. Writes beyond the end grow
// the store. Every failure is the `Io` variant of StorageError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "io/frame.h"
#include "io/storage_error.h"

namespace roz::io {

using IoResult = std::expected<void, StorageError>;

// One frame of `write_page_refs`: where it goes and the frame itself.
struct FrameRef {
  std::uint64_t offset;
  std::span<const std::uint8_t, kFrameSize> frame;
};

class StorageIo {
 public:
  virtual ~StorageIo() = default;

  virtual IoResult read_page(std::uint64_t offset, std::span<std::uint8_t, kFrameSize> out);
  virtual IoResult write_page(std::uint64_t offset, std::span<const std::uint8_t, kFrameSize> frame);
  virtual IoResult read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  virtual IoResult write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual IoResult sync() = 0;
  virtual std::expected<std::uint64_t, StorageError> len() = 0;
  virtual IoResult set_len(std::uint64_t length) = 0;
  // `entries` is a packed sequence of kFrameEntrySize-byte entries (u64
  // little-endian offset, then the frame).
  virtual IoResult write_pages(std::span<const std::uint8_t> entries) = 0;
  virtual IoResult write_page_refs(std::span<const FrameRef> frames) = 0;
  // write_pages, then sync; the first error is returned.
  virtual IoResult write_pages_then_sync(std::span<const std::uint8_t> entries);
  // write_at, then sync. A backend may do both in one call that makes only
  // this range durable, so a caller that needs earlier writes durable
  // syncs them first. On failure it is unknown whether the bytes were
  // written or made durable. The default calls write_at and sync.
  virtual IoResult write_at_synced(std::uint64_t offset, std::span<const std::uint8_t> data);
  // A hint that the bytes written in [offset, offset + length) may start on
  // their way to the device now, so that the next sync has less to wait
  // for. It makes nothing durable and changes nothing a reader or a power
  // loss can see beyond what the device may do by itself at any time; a
  // failure of the hint shows up, if at all, at that sync. The default
  // does nothing.
  virtual void start_writeback(std::uint64_t offset, std::uint64_t length);
  // The slot bytes, then the one selector byte, atomically with respect to
  // every other operation of the backend. Both lie in the file's first 512
  // bytes, one sector, so a device keeps both or neither.
  virtual IoResult write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                           std::uint64_t slot_offset, std::span<const std::uint8_t> slot) = 0;
};

// The range error every backend reports first.
StorageError io_range_error();
// offset + length as a byte position, or the range error when it passes
// 2^63 - 1.
std::expected<std::uint64_t, StorageError> checked_end(std::uint64_t offset, std::uint64_t length);
// The largest end of a packed entry batch, each entry range-checked. The
// batch length must be a whole number of entries.
std::expected<std::uint64_t, StorageError> batch_end(std::span<const std::uint8_t> entries);
std::expected<std::uint64_t, StorageError> batch_end(std::span<const FrameRef> frames);
// The end both pieces of write_slot_and_selector need.
std::expected<std::uint64_t, StorageError> slot_and_selector_end(std::uint64_t selector_position,
                                                                 std::uint64_t slot_offset, std::size_t slot_len);

// Appends one entry to a packed batch.
void append_frame_entry(std::vector<std::uint8_t>& batch, std::uint64_t offset,
                        std::span<const std::uint8_t, kFrameSize> frame);
// The offset and frame of entry `index` of a packed batch.
FrameRef frame_entry(std::span<const std::uint8_t> entries, std::size_t index);

// The growth rule applied before writing a frame at `frame_offset`: a store
// that does not reach the frame's end grows by 1 MiB steps below 4 MiB,
// 4 MiB below 64 MiB, 16 MiB below 1 GiB, then by max(1%, 16 MiB), and at
// least to the frame's end.
IoResult grow_file_for(StorageIo& io, std::uint64_t frame_offset);

}  // namespace roz::io
