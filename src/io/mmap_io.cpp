#include "io/mmap_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fault_injection.h"

namespace roz::io {
namespace {

constexpr std::uint64_t kMinMappedLength = 1024 * 1024;

StorageError platform_io(const platform::PlatformError& e) { return StorageError::io(IoError::from_platform(e)); }

std::unexpected<StorageError> fail(const platform::PlatformError& e) { return std::unexpected(platform_io(e)); }

}  // namespace

MmapIo::MmapIo(platform::UniqueFd fd, platform::MemoryMap map, std::uint64_t logical, std::string_view role,
               std::string path)
    : fd_(std::move(fd)), map_(std::move(map)), logical_(logical), role_(role), path_(std::move(path)) {}

MmapIo::~MmapIo() {
  // The lock goes with the open file description, which a forked child
  // shares while it holds the descriptor it inherited: the opener gives it
  // up itself, so that the file is free once it lets go. A child leaves it.
  if (fd_.valid() && opener_.current()) platform::unlock(fd_.get());
  fd_.reset();
  map_.reset();
}

IoResult MmapIo::in_opener() const {
  if (opener_.current()) return {};
  return std::unexpected(in_this_file(StorageError::io(IoErrorKind::Other, opener_.refusal())));
}

std::expected<std::unique_ptr<MmapIo>, StorageError> MmapIo::open(platform::UniqueFd fd, std::string_view role,
                                                                  std::string path) {
  auto st = platform::file_status(fd.get());
  if (!st) return fail(st.error());
  if (st->st_size < 0) return std::unexpected(io_range_error());
  auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(io_range_error());
  if (size < kMinMappedLength) {
    if (auto grown = platform::reserve_file_size(fd.get(), kMinMappedLength); !grown) return fail(grown.error());
    size = kMinMappedLength;
  }
  auto map = platform::MemoryMap::map_shared(fd.get(), size, platform::MapAccess::ReadOnly);
  if (!map) return fail(map.error());
  return std::unique_ptr<MmapIo>(new MmapIo(std::move(fd), std::move(*map), size, role, std::move(path)));
}

StorageError MmapIo::past_end(std::uint64_t end) const {
  StorageError e = StorageError::io(IoErrorKind::UnexpectedEof, "truncated: the file was cut short: it ends at byte " +
                                                                     std::to_string(logical_) +
                                                                     ", but a read needs it to reach byte " +
                                                                     std::to_string(end));
  return in_this_file(std::move(e));
}

StorageError MmapIo::in_this_file(StorageError error) const {
  if (path_.empty()) return error;
  return std::move(error).in_file(role_, path_);
}

std::uint64_t MmapIo::logical_len() const {
  std::shared_lock lock(map_mu_);
  return logical_;
}

IoResult MmapIo::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  auto end = checked_end(offset, out.size());
  if (!end) return std::unexpected(end.error());
  std::shared_lock lock(map_mu_);
  if (*end > logical_) return std::unexpected(past_end(*end));
  if (!out.empty()) std::memcpy(out.data(), map_.data() + offset, out.size());
  return {};
}

IoResult MmapIo::read_page(std::uint64_t offset, std::span<std::uint8_t, kFrameSize> out) {
  return read_at(offset, out);
}

template <typename Write>
IoResult MmapIo::write_with(std::uint64_t required, Hold hold, Write&& write) {
  if (auto here = in_opener(); !here) return here;
  while (true) {
    if (hold == Hold::Exclusive) {
      std::unique_lock lock(map_mu_);
      if (logical_ >= required) return write();
    } else {
      std::shared_lock lock(map_mu_);
      if (logical_ >= required) return write();
    }
    if (auto grown = ensure_len(required); !grown) return grown;
  }
}

IoResult MmapIo::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto end = checked_end(offset, data.size());
  if (!end) return std::unexpected(end.error());
  return write_with(*end, Hold::Exclusive, [&]() -> IoResult {
    if (auto w = platform::write_all_at(fd_.get(), offset, data); !w) return fail(w.error());
    return {};
  });
}

IoResult MmapIo::write_at_synced(std::uint64_t offset, std::span<const std::uint8_t> data) {
  auto end = checked_end(offset, data.size());
  if (!end) return std::unexpected(end.error());
  // A length change waiting for its sync (perhaps made by this very write,
  // growing the store) needs the full sync, after a plain write.
  bool synced = false;
  auto written = write_with(*end, Hold::Exclusive, [&]() -> IoResult {
    synced = !length_changed_.load(std::memory_order_acquire);
    auto w = synced ? platform::write_all_at_synced(fd_.get(), offset, data)
                    : platform::write_all_at(fd_.get(), offset, data);
    if (!w) return fail(w.error());
    return {};
  });
  if (!written || synced) return written;
  return sync();
}

IoResult MmapIo::write_page(std::uint64_t offset, std::span<const std::uint8_t, kFrameSize> frame) {
  const FrameRef one{offset, frame};
  return write_frames(std::span<const FrameRef>(&one, 1));
}

IoResult MmapIo::write_frames(std::span<const FrameRef> frames) {
  auto end = batch_end(frames);
  if (!end) return std::unexpected(end.error());
  std::vector<FrameRef> sorted(frames.begin(), frames.end());
  std::sort(sorted.begin(), sorted.end(), [](const FrameRef& a, const FrameRef& b) { return a.offset < b.offset; });
  bool overlapping = false;
  for (std::size_t i = 1; i < sorted.size(); ++i) overlapping |= sorted[i].offset < sorted[i - 1].offset + kFrameSize;
  return write_with(*end, Hold::Shared, [&]() -> IoResult {
    // Frames that overlap go out one by one in the order given, so the
    // later one wins as the caller expects; commits never make such
    // batches.
    if (overlapping) {
      for (const FrameRef& f : frames) {
        if (auto w = platform::write_all_at(fd_.get(), f.offset, f.frame); !w) return fail(w.error());
      }
      return {};
    }
    std::vector<std::span<const std::uint8_t>> run;
    run.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size();) {
      const std::uint64_t start = sorted[i].offset;
      run.clear();
      do {
        run.push_back(sorted[i].frame);
        ++i;
      } while (i < sorted.size() && sorted[i].offset == sorted[i - 1].offset + kFrameSize);
      if (auto w = platform::write_all_gathered_at(fd_.get(), start, run); !w) return fail(w.error());
    }
    return {};
  });
}

IoResult MmapIo::write_pages(std::span<const std::uint8_t> entries) {
  if (auto end = batch_end(entries); !end) return std::unexpected(end.error());
  std::vector<FrameRef> frames;
  frames.reserve(entries.size() / kFrameEntrySize);
  for (std::size_t i = 0; i < entries.size() / kFrameEntrySize; ++i) frames.push_back(frame_entry(entries, i));
  return write_frames(frames);
}

IoResult MmapIo::write_page_refs(std::span<const FrameRef> frames) { return write_frames(frames); }

IoResult MmapIo::write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                         std::uint64_t slot_offset, std::span<const std::uint8_t> slot) {
  auto end = slot_and_selector_end(selector_position, slot_offset, slot.size());
  if (!end) return std::unexpected(end.error());
  // Both lie in the header's first sector and reach the device together;
  // the slot goes first, so a write-back between the two calls can only
  // show the new slot under the old selector, which names the old slot.
  return write_with(*end, Hold::Exclusive, [&]() -> IoResult {
    if (auto w = platform::write_all_at(fd_.get(), slot_offset, slot); !w) return fail(w.error());
    if (auto w = platform::write_all_at(fd_.get(), selector_position, std::span<const std::uint8_t>(&selector, 1)); !w) {
      return fail(w.error());
    }
    return {};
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
  length_changed_.store(true, std::memory_order_release);
  // A shorter file is mapped shorter first: no mapped byte lies past its end.
  if (length < logical_) {
    if (length == 0) {
      auto placeholder = platform::MemoryMap::anonymous(1);
      if (!placeholder) return fail(placeholder.error());
      map_ = std::move(*placeholder);
    } else if (auto shrunk = map_.resize_shared(fd_.get(), length, platform::MapAccess::ReadOnly); !shrunk) {
      return fail(shrunk.error());
    }
    logical_ = length;
  }
  if (auto resized = platform::set_file_size(fd_.get(), length); !resized) return fail(resized.error());
  if (length <= logical_) return {};
  // A mapping that cannot grow (the address space is short) stays as it
  // was: what it covered is read as before, and the write that needed more
  // fails alone. The file keeps its new length, which the next growth maps.
  const auto refused = [&] {
    return std::unexpected(StorageError::out_of_memory("while mapping the file at its new length of " +
                                                       std::to_string(length) + " bytes"));
  };
  if (platform::fault_fails(kRemapFaultSite)) return refused();
  std::expected<void, platform::PlatformError> grown;
  if (logical_ == 0) {
    // The placeholder is no mapping of the file.
    auto mapped = platform::MemoryMap::map_shared(fd_.get(), length, platform::MapAccess::ReadOnly);
    if (mapped) {
      map_ = std::move(*mapped);
    } else {
      grown = std::unexpected(std::move(mapped.error()));
    }
  } else {
    grown = map_.resize_shared(fd_.get(), length, platform::MapAccess::ReadOnly);
  }
  if (!grown) return grown.error().is_os(ENOMEM) ? refused() : fail(grown.error());
  logical_ = length;
  return {};
}

IoResult MmapIo::set_len(std::uint64_t length) {
  if (auto here = in_opener(); !here) return here;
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

void MmapIo::start_writeback(std::uint64_t offset, std::uint64_t length) {
  if (opener_.current() && checked_end(offset, length)) (void)platform::start_writeback(fd_.get(), offset, length);
}

IoResult MmapIo::sync() {
  if (auto here = in_opener(); !here) return here;
  // A length change since the last sync needs the inode flushed too.
  const bool length_changed = length_changed_.exchange(false, std::memory_order_acq_rel);
  auto flushed = length_changed ? platform::full_flush(fd_.get()) : platform::data_flush(fd_.get());
  if (!flushed) {
    if (length_changed) length_changed_.store(true, std::memory_order_release);
    return fail(flushed.error());
  }
  return {};
}

}  // namespace roz::io
