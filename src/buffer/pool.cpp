#include "buffer/pool.h"

#include <array>

#include "io/frame.h"
#include "io/mmap_io.h"
#include "platform/fatal.h"

namespace roz::buffer::pool {

namespace {

// A page that fails its checks is about the file it was read from, named
// as the open names the failures it meets there.
io::StorageError in_file_of(const io::StorageIo& io, io::StorageError error) {
  if (const auto* file = dynamic_cast<const io::MmapIo*>(&io)) return file->in_this_file(std::move(error));
  return error;
}

}  // namespace

std::expected<page::SharedPage, io::StorageError> load_page(io::StorageIo& io, const crypto::PageCipher& cipher,
                                                             io::PageId id) {
  std::array<std::uint8_t, io::kFrameSize> frame;
  if (auto read = io.read_page(io::frame_offset(id), frame); !read) return std::unexpected(std::move(read.error()));

  // Decryption writes every byte; a failed load drops the page unread.
  auto loaded = std::make_shared<page::Page>(page::Page::ForOverwrite{});
  platform::check(loaded.use_count() == 1, "load_page: a fresh page is uniquely owned");
  if (auto opened = cipher.decrypt_page(id, frame, loaded->bytes()); !opened) {
    return std::unexpected(in_file_of(io, std::move(opened.error())));
  }
  if (!loaded->verify_checksum()) return std::unexpected(in_file_of(io, io::StorageError::ChecksumMismatch{id}));
  if (auto valid = loaded->validate(id); !valid) return std::unexpected(in_file_of(io, std::move(valid.error())));
  return loaded;
}

}  // namespace roz::buffer::pool
