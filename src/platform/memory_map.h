// A memory mapping, owned: unmapped when released.
//
// `map_shared` maps a file's bytes shared: the mapping shows the file's
// page cache, so bytes written with pwrite are visible through it at once,
// and a writable mapping's stores reach the file. `anonymous` gives private
// zeroed memory (a placeholder for an empty file, which cannot be mapped).
// `resize_shared` makes a shared mapping of a file longer or shorter and
// keeps it as it was when the new one cannot be made (the address space
// short: ENOMEM), so a failed growth loses nothing already mapped; the
// mapping may move. Unmapping covers the whole mapping from its base
// aligned down to the system page size, and a zero-length mapping is
// unmapped as one byte; unmapping errors are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "platform/platform_error.h"

namespace roz::platform {

enum class MapAccess { ReadOnly, ReadWrite };

class MemoryMap {
 public:
  static std::expected<MemoryMap, PlatformError> map_shared(int fd, std::size_t length, MapAccess access);
  static std::expected<MemoryMap, PlatformError> anonymous(std::size_t length);

  // This mapping, made by map_shared of `fd` with `access`, made `length`
  // bytes long (greater than zero).
  std::expected<void, PlatformError> resize_shared(int fd, std::size_t length, MapAccess access);

  MemoryMap() = default;
  MemoryMap(MemoryMap&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  MemoryMap& operator=(MemoryMap&& other) noexcept {
    if (this != &other) {
      reset();
      base_ = std::exchange(other.base_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap() { reset(); }

  std::uint8_t* data() const { return static_cast<std::uint8_t*>(base_); }
  std::size_t size() const { return length_; }
  bool mapped() const { return base_ != nullptr; }

  void reset();

 private:
  MemoryMap(void* base, std::size_t length) : base_(base), length_(length) {}

  void* base_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace roz::platform
