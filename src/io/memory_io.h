// MemoryIo: the backend of an in-memory database, a growable byte buffer.
//
// One mutex serialises every operation. The buffer's length is the store's
// length; writes past the end extend it with zeros, growing the capacity to
// the largest of twice the old capacity, the required length and 8 bytes,
// and an allocation that fails is an `Io` error of kind out of memory.
// Syncing has nothing to do.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "io/storage_io.h"

namespace roz::io {

class MemoryIo final : public StorageIo {
 public:
  MemoryIo();
  ~MemoryIo() override;
  MemoryIo(const MemoryIo&) = delete;
  MemoryIo& operator=(const MemoryIo&) = delete;

  IoResult read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  IoResult write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  IoResult sync() override;
  std::expected<std::uint64_t, StorageError> len() override;
  IoResult set_len(std::uint64_t length) override;
  IoResult write_pages(std::span<const std::uint8_t> entries) override;
  IoResult write_page_refs(std::span<const FrameRef> frames) override;
  IoResult write_pages_then_sync(std::span<const std::uint8_t> entries) override;
  IoResult write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                   std::uint64_t slot_offset, std::span<const std::uint8_t> slot) override;

  // A copy of the whole store, for tests and copies of in-memory databases.
  std::vector<std::uint8_t> snapshot() const;

 private:
  // Caller holds mu_. Makes the length at least `required`.
  IoResult ensure_len_locked(std::uint64_t required);
  IoResult resize_locked(std::uint64_t length);
  void copy_in_locked(std::uint64_t offset, std::span<const std::uint8_t> data);

  mutable std::mutex mu_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
  std::uint64_t capacity_ = 0;
};

}  // namespace roz::io
