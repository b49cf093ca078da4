#include "buffer/pool.h"

#include <array>

#include "io/frame.h"
#include "platform/fatal.h"

namespace roz::buffer::pool {

std::expected<page::SharedPage, io::StorageError> load_page(io::StorageIo& io, const crypto::PageCipher& cipher,
                                                             io::PageId id) {
  std::array<std::uint8_t, io::kFrameSize> frame;
  if (auto read = io.read_page(io::frame_offset(id), frame); !read) return std::unexpected(std::move(read.error()));

  // Decryption writes every byte; a failed load drops the page unread.
  auto loaded = std::make_shared<page::Page>(page::Page::ForOverwrite{});
  platform::check(loaded.use_count() == 1, "load_page: a fresh page is uniquely owned");
  if (auto opened = cipher.decrypt_page(id, frame, loaded->bytes()); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (!loaded->verify_checksum()) return std::unexpected(io::StorageError::ChecksumMismatch{id});
  if (auto valid = loaded->validate(id); !valid) return std::unexpected(std::move(valid.error()));
  return loaded;
}

}  // namespace roz::buffer::pool
