#include "io/storage_io.h"

#include <algorithm>
#include <vector>

#include "platform/bytes.h"
#include "platform/fatal.h"

namespace roz::io {
namespace {

constexpr std::uint64_t kMaxEnd = static_cast<std::uint64_t>(INT64_MAX);
constexpr std::uint64_t kMiB = 1024 * 1024;

}  // namespace

IoResult StorageIo::read_page(std::uint64_t offset, std::span<std::uint8_t, kFrameSize> out) {
  return read_at(offset, out);
}

IoResult StorageIo::write_page(std::uint64_t offset, std::span<const std::uint8_t, kFrameSize> frame) {
  return write_at(offset, frame);
}

IoResult StorageIo::write_pages_then_sync(std::span<const std::uint8_t> entries) {
  if (auto written = write_pages(entries); !written) return written;
  return sync();
}

IoResult StorageIo::write_at_synced(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (auto written = write_at(offset, data); !written) return written;
  return sync();
}

void StorageIo::start_writeback(std::uint64_t, std::uint64_t) {}

StorageError io_range_error() {
  return StorageError::io(IoErrorKind::InvalidInput, "I/O range exceeds the addressable byte range");
}

std::expected<std::uint64_t, StorageError> checked_end(std::uint64_t offset, std::uint64_t length) {
  if (offset > kMaxEnd || length > kMaxEnd - offset) return std::unexpected(io_range_error());
  return offset + length;
}

std::expected<std::uint64_t, StorageError> batch_end(std::span<const std::uint8_t> entries) {
  platform::check(entries.size() % kFrameEntrySize == 0, "write_pages: batch is not a whole number of entries");
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < entries.size() / kFrameEntrySize; ++i) {
    auto e = checked_end(frame_entry(entries, i).offset, kFrameSize);
    if (!e) return e;
    end = std::max(end, *e);
  }
  return end;
}

std::expected<std::uint64_t, StorageError> batch_end(std::span<const FrameRef> frames) {
  std::uint64_t end = 0;
  for (const auto& f : frames) {
    auto e = checked_end(f.offset, kFrameSize);
    if (!e) return e;
    end = std::max(end, *e);
  }
  return end;
}

std::expected<std::uint64_t, StorageError> slot_and_selector_end(std::uint64_t selector_position,
                                                                 std::uint64_t slot_offset, std::size_t slot_len) {
  if (selector_position >= kMaxEnd) return std::unexpected(io_range_error());
  auto slot_end = checked_end(slot_offset, slot_len);
  if (!slot_end) return slot_end;
  return std::max(*slot_end, selector_position + 1);
}

void append_frame_entry(std::vector<std::uint8_t>& batch, std::uint64_t offset,
                        std::span<const std::uint8_t, kFrameSize> frame) {
  const std::size_t at = batch.size();
  batch.resize(at + kFrameEntrySize);
  platform::store_le<std::uint64_t>(batch, at, offset);
  std::copy(frame.begin(), frame.end(), batch.begin() + static_cast<std::ptrdiff_t>(at + 8));
}

FrameRef frame_entry(std::span<const std::uint8_t> entries, std::size_t index) {
  const std::size_t at = index * kFrameEntrySize;
  return FrameRef{platform::load_le<std::uint64_t>(entries, at),
                  std::span<const std::uint8_t, kFrameSize>(entries.data() + at + 8, kFrameSize)};
}

IoResult grow_file_for(StorageIo& io, std::uint64_t frame_offset) {
  auto current = io.len();
  if (!current) return std::unexpected(current.error());
  auto end = checked_end(frame_offset, kFrameSize);
  if (!end) return std::unexpected(end.error());
  const std::uint64_t l = *current;
  if (l >= *end) return {};
  std::uint64_t step;
  if (l < 4 * kMiB) {
    step = kMiB;
  } else if (l < 64 * kMiB) {
    step = 4 * kMiB;
  } else if (l < 1024 * kMiB) {
    step = 16 * kMiB;
  } else {
    step = std::max(l / 100, 16 * kMiB);
  }
  return io.set_len(std::max(*end, l + step));
}

}  // namespace roz::io
