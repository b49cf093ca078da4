#include "io/memory_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace roz::io {

// The buffer is managed with malloc/realloc so that an allocation failure
// comes back as a value instead of an exception.
MemoryIo::MemoryIo() = default;

MemoryIo::~MemoryIo() { std::free(data_); }

IoResult MemoryIo::resize_locked(std::uint64_t length) {
  if (length > capacity_) {
    const std::uint64_t grown = std::max({capacity_ > std::numeric_limits<std::uint64_t>::max() / 2
                                              ? std::numeric_limits<std::uint64_t>::max()
                                              : capacity_ * 2,
                                          length, std::uint64_t{8}});
    void* p = grown > std::numeric_limits<std::size_t>::max() ? nullptr : std::realloc(data_, grown);
    if (p == nullptr) {
      return std::unexpected(StorageError::io(
          IoErrorKind::OutOfMemory, "memory allocation of " + std::to_string(grown) + " bytes failed"));
    }
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = grown;
  }
  if (length > len_) std::memset(data_ + len_, 0, length - len_);
  len_ = length;
  return {};
}

IoResult MemoryIo::ensure_len_locked(std::uint64_t required) {
  if (required <= len_) return {};
  return resize_locked(required);
}

void MemoryIo::copy_in_locked(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!data.empty()) std::memcpy(data_ + offset, data.data(), data.size());
}

IoResult MemoryIo::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  auto end = checked_end(offset, out.size());
  if (!end) return std::unexpected(end.error());
  std::lock_guard lock(mu_);
  if (*end > len_) return std::unexpected(StorageError::io(IoErrorKind::UnexpectedEof, "read past end of memory"));
  if (!out.empty()) std::memcpy(out.data(), data_ + offset, out.size());
  return {};
}

IoResult MemoryIo::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto end = checked_end(offset, data.size());
  if (!end) return std::unexpected(end.error());
  std::lock_guard lock(mu_);
  if (auto grown = ensure_len_locked(*end); !grown) return grown;
  copy_in_locked(offset, data);
  return {};
}

IoResult MemoryIo::sync() { return {}; }

std::expected<std::uint64_t, StorageError> MemoryIo::len() {
  std::lock_guard lock(mu_);
  return len_;
}

IoResult MemoryIo::set_len(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(io_range_error());
  std::lock_guard lock(mu_);
  return resize_locked(length);
}

IoResult MemoryIo::write_pages(std::span<const std::uint8_t> entries) {
  auto end = batch_end(entries);
  if (!end) return std::unexpected(end.error());
  std::lock_guard lock(mu_);
  if (auto grown = ensure_len_locked(*end); !grown) return grown;
  for (std::size_t i = 0; i < entries.size() / kFrameEntrySize; ++i) {
    const FrameRef f = frame_entry(entries, i);
    copy_in_locked(f.offset, f.frame);
  }
  return {};
}

IoResult MemoryIo::write_page_refs(std::span<const FrameRef> frames) {
  auto end = batch_end(frames);
  if (!end) return std::unexpected(end.error());
  std::lock_guard lock(mu_);
  if (auto grown = ensure_len_locked(*end); !grown) return grown;
  for (const auto& f : frames) copy_in_locked(f.offset, f.frame);
  return {};
}

IoResult MemoryIo::write_pages_then_sync(std::span<const std::uint8_t> entries) { return write_pages(entries); }

IoResult MemoryIo::write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                           std::uint64_t slot_offset, std::span<const std::uint8_t> slot) {
  auto end = slot_and_selector_end(selector_position, slot_offset, slot.size());
  if (!end) return std::unexpected(end.error());
  std::lock_guard lock(mu_);
  if (auto grown = ensure_len_locked(*end); !grown) return grown;
  copy_in_locked(slot_offset, slot);
  data_[selector_position] = selector;
  return {};
}

std::vector<std::uint8_t> MemoryIo::snapshot() const {
  std::lock_guard lock(mu_);
  return std::vector<std::uint8_t>(data_, data_ + len_);
}

}  // namespace roz::io
