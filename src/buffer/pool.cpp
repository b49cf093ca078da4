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
  auto checksum = cipher.open_page(id, frame, loaded->bytes());
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  if (*checksum != loaded->checksum()) return std::unexpected(io::StorageError::ChecksumMismatch{id});
  if (auto valid = loaded->validate(id); !valid) return std::unexpected(std::move(valid.error()));
  return loaded;
}

}  // namespace roz::buffer::pool
