// NamedStorageIo: a storage backend that names its file in every error.
//
// It forwards each operation to the backend it wraps and returns the same
// result, except that a failure is said to be about the file (role and
// path, StorageError::in_file). A copy writes through one, so that a full
// disk or a failed sync at the destination of a backup or compaction is
// reported as that destination's, not as the source database's.
#pragma once

#include <string>
#include <string_view>

#include "io/storage_io.h"

namespace roz::core {

class NamedStorageIo final : public io::StorageIo {
 public:
  NamedStorageIo(io::StorageIo& inner, std::string_view role, std::string path)
      : inner_(inner), role_(role), path_(std::move(path)) {}

  io::IoResult read_page(std::uint64_t offset, std::span<std::uint8_t, io::kFrameSize> out) override;
  io::IoResult write_page(std::uint64_t offset, std::span<const std::uint8_t, io::kFrameSize> frame) override;
  io::IoResult read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  io::IoResult write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  io::IoResult sync() override;
  std::expected<std::uint64_t, io::StorageError> len() override;
  io::IoResult set_len(std::uint64_t length) override;
  io::IoResult write_pages(std::span<const std::uint8_t> entries) override;
  io::IoResult write_page_refs(std::span<const io::FrameRef> frames) override;
  io::IoResult write_pages_then_sync(std::span<const std::uint8_t> entries) override;
  io::IoResult write_at_synced(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  void start_writeback(std::uint64_t offset, std::uint64_t length) override;
  io::IoResult write_slot_and_selector(std::uint64_t selector_position, std::uint8_t selector,
                                       std::uint64_t slot_offset, std::span<const std::uint8_t> slot) override;

 private:
  template <typename T>
  std::expected<T, io::StorageError> named(std::expected<T, io::StorageError> result) const {
    if (!result) return std::unexpected(std::move(result.error()).in_file(role_, path_));
    return result;
  }

  io::StorageIo& inner_;
  std::string_view role_;
  std::string path_;
};

}  // namespace roz::core
