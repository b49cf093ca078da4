#include "io/mmap_io.h"

#include <algorithm>
#include <cstring>

namespace roz::io {
namespace {

constexpr std::uint64_t kMinMappedLength = 1024 * 1024;

StorageError platform_io(const platform::PlatformError& e) { return StorageError::io(IoError::from_platform(e)); }

std::unexpected<StorageError> fail(const platform::PlatformError& e) { return std::unexpected(platform_io(e)); }

}  // namespace

MmapIo::MmapIo(platform::UniqueFd fd, platform::MemoryMap map, std::uint64_t logical)
    : fd_(std::move(fd)), map_(std::move(map)), logical_(logical) {}

MmapIo::~MmapIo() {
  fd_.reset();
  map_.reset();
}

std::expected<std::unique_ptr<MmapIo>, StorageError> MmapIo::open(platform::UniqueFd fd) {
  auto st = platform::file_status(fd.get());
  if (!st) return fail(st.error());
  if (st->st_size < 0) return std::unexpected(io_range_error());
  auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(io_range_error());
  if (size < kMinMappedLength) {
    if (auto grown = platform::reserve_file_size(fd.get(), kMinMappedLength); !grown) return fail(grown.error());
    size = kMinMappedLength;
  }
  auto map = platform::MemoryMap::map_shared(fd.get(), size);
  if (!map) return fail(map.error());
  return std::unique_ptr<MmapIo>(new MmapIo(std::move(fd), std::move(*map), size));
}

std::uint64_t MmapIo::logical_len() const {
  std::shared_lock lock(map_mu_);
  return logical_;
}

IoResult MmapIo::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  auto end = checked_end(offset, out.size());
  if (!end) return std::unexpected(end.error());
  std::shared_lock lock(map_mu_);
  if (*end > logical_) {
    return std::unexpected(StorageError::io(IoErrorKind::UnexpectedEof, "read past end of mapping"));
  }
  if (!out.empty()) std::memcpy(out.data(), map_.data() + offset, out.size());
  return {};
}

IoResult MmapIo::read_page(std::uint64_t offset, std::span<std::uint8_t, kFrameSize> out) {
  return read_at(offset, out);
}

template <typename Copy>
IoResult MmapIo::write_with(std::uint64_t required, Copy&& copy) {
  while (true) {
    {
      std::unique_lock lock(map_mu_);
      if (logical_ >= required) {
        copy(map_.data());
        return {};
      }
    }
    if (auto grown = ensure_len(required); !grown) return grown;
  }
}

IoResult MmapIo::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto end = checked_end(offset, data.size());
  if (!end) return std::unexpected(end.error());
  return write_with(*end, [&](std::uint8_t* base) {
    if (!data.empty()) std::memcpy(base + offset, data.data(), data.size());
  });
}

IoResult MmapIo::write_page(std::uint64_t offset, std::span<const std::uint8_t, kFrameSize> frame) {
  return write_at(offset, frame);
}

IoResult MmapIo::write_pages(std::span<const std::uint8_t> entries) {
  auto end = batch_end(entries);
  if (!end) return std::unexpected(end.error());
  return write_with(*end, [&](std::uint8_t* base) {
    for (std::size_t i = 0; i < entries.size() / kFrameEntrySize; ++i) {
      const FrameRef f = frame_entry(entries, i);
      std::memcpy(base + f.offset, f.frame.data(), kFrameSize);
    }
  });
}

IoResult MmapIo::write_page_refs(std::span<const FrameRef> frames) {
  auto end = batch_end(frames);
  if (!end) return std::unexpected(end.error());
  return write_with(*end, [&](std::uint8_t* base) {
    for (const auto& f : frames) std::memcpy(base + f.offset, f.frame.data(), kFrameSize);
  });
}

IoResult MmapIo::write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                         std::uint64_t slot_offset, std::span<const std::uint8_t> slot) {
  auto end = slot_and_selector_end(selector_position, slot_offset, slot.size());
  if (!end) return std::unexpected(end.error());
  return write_with(*end, [&](std::uint8_t* base) {
    if (!slot.empty()) std::memcpy(base + slot_offset, slot.data(), slot.size());
    base[selector_position] = selector;
  });
}

IoResult MmapIo::ensure_len(std::uint64_t required) {
  {
    std::shared_lock lock(map_mu_);
    if (logical_ >= required) return {};
  }
  std::lock_guard len_lock(len_mu_);
  std::unique_lock lock(map_mu_);
  if (logical_ >= required) return {};
  auto size = platform::file_size(fd_.get());
  if (!size) return fail(size.error());
  return remap_locked(std::max(required, *size));
}

IoResult MmapIo::remap_locked(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(io_range_error());
  if (length == logical_ && length != 0) return {};
  // New space is reserved while the old mapping still serves: a full disk
  // or a file-size limit is then an error here, with nothing changed,
  // instead of a SIGBUS at a later store into a hole of the mapping.
  if (auto reserved = platform::reserve_file_size(fd_.get(), length); !reserved) return fail(reserved.error());
  (void)map_.sync(false);
  auto placeholder = platform::MemoryMap::anonymous(1);
  if (!placeholder) return fail(placeholder.error());
  map_ = std::move(*placeholder);
  logical_ = 0;

  platform::PlatformError failure;
  if (auto resized = platform::set_file_size(fd_.get(), length); !resized) {
    failure = resized.error();
  } else if (length == 0) {
    return {};
  } else if (auto mapped = platform::MemoryMap::map_shared(fd_.get(), length); !mapped) {
    failure = mapped.error();
  } else {
    map_ = std::move(*mapped);
    logical_ = length;
    return {};
  }
  // Keep the map state matching the file as it now is.
  if (auto size = platform::file_size(fd_.get()); size && *size != 0) {
    if (auto again = platform::MemoryMap::map_shared(fd_.get(), *size); again) {
      map_ = std::move(*again);
      logical_ = *size;
    }
  }
  return fail(failure);
}

IoResult MmapIo::set_len(std::uint64_t length) {
  std::lock_guard len_lock(len_mu_);
  std::unique_lock lock(map_mu_);
  return remap_locked(length);
}

std::expected<std::uint64_t, StorageError> MmapIo::len() {
  std::lock_guard len_lock(len_mu_);
  auto size = platform::file_size(fd_.get());
  if (!size) return fail(size.error());
  return *size;
}

IoResult MmapIo::flush_locked() {
  if (logical_ != 0) {
    if (auto synced = map_.sync(true); !synced) return fail(synced.error());
  }
  if (auto flushed = platform::full_flush(fd_.get()); !flushed) return fail(flushed.error());
  return {};
}

IoResult MmapIo::sync() {
  {
    std::shared_lock lock(map_mu_);
    if (logical_ != 0) return flush_locked();
  }
  // An empty store: look again under the length mutex, since a mapping may
  // have appeared meanwhile.
  std::lock_guard len_lock(len_mu_);
  std::shared_lock lock(map_mu_);
  return flush_locked();
}

}  // namespace roz::io
