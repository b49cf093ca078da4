#include "platform/memory_map.h"

#include <sys/mman.h>

#include <cerrno>

#include "platform/system_memory.h"

namespace roz::platform {
namespace {

// The page-aligned range that covers [base, base + length), at least one byte.
std::pair<void*, std::size_t> aligned_range(void* base, std::size_t length) {
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t page = system_page_size();
  const std::uintptr_t start = addr & ~(page - 1);
  return {reinterpret_cast<void*>(start), (length == 0 ? 1 : length) + (addr - start)};
}

}  // namespace

std::expected<MemoryMap, PlatformError> MemoryMap::map_shared(int fd, std::size_t length, MapAccess access) {
  if (length == 0) {
    return std::unexpected(PlatformError::of_kind(ErrorKind::InvalidInput, "mmap", "cannot map zero bytes"));
  }
  const int prot = access == MapAccess::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(PlatformError::last_os_error("mmap"));
  return MemoryMap(p, length);
}

std::expected<MemoryMap, PlatformError> MemoryMap::anonymous(std::size_t length) {
  void* p = ::mmap(nullptr, length == 0 ? 1 : length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(PlatformError::last_os_error("mmap"));
  return MemoryMap(p, length);
}

std::expected<void, PlatformError> MemoryMap::resize_shared(int fd, std::size_t length, MapAccess access) {
  if (length == 0) {
    return std::unexpected(PlatformError::of_kind(ErrorKind::InvalidInput, "mremap", "cannot map zero bytes"));
  }
#if defined(__linux__)
  // Only the difference counts against the address space, and a refusal
  // leaves the old mapping in place.
  (void)fd;
  (void)access;
  void* p = ::mremap(base_, length_ == 0 ? 1 : length_, length, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return std::unexpected(PlatformError::last_os_error("mremap"));
  base_ = p;
  length_ = length;
  return {};
#else
  auto grown = map_shared(fd, length, access);
  if (!grown) return std::unexpected(std::move(grown.error()));
  *this = std::move(*grown);
  return {};
#endif
}

void MemoryMap::reset() {
  if (base_ == nullptr) return;
  const auto [start, len] = aligned_range(base_, length_);
  ::munmap(start, len);
  base_ = nullptr;
  length_ = 0;
}

}  // namespace roz::platform
