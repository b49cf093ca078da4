// Geometry of a database file: a 512-byte header, then page N's encrypted
// frame at 512 + N * 8208. A frame is a 16-byte nonce, the 8160-byte page
// body encrypted, and a 32-byte tag. These numbers are the file format; the
// header records the frame and body sizes and refuses any others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/ids.h"

namespace roz::io {

inline constexpr std::size_t kFileHeaderSize = 512;
inline constexpr std::size_t kPageBodySize = 8160;
inline constexpr std::size_t kFrameNonceSize = 16;
inline constexpr std::size_t kFrameTagSize = 32;
inline constexpr std::size_t kFrameSize = kFrameNonceSize + kPageBodySize + kFrameTagSize;
static_assert(kFrameSize == 8208);

// One entry of a packed frame batch: the u64 file offset (little-endian),
// then the frame.
inline constexpr std::size_t kFrameEntrySize = 8 + kFrameSize;

constexpr std::uint64_t frame_offset(PageId page) {
  return kFileHeaderSize + static_cast<std::uint64_t>(page) * kFrameSize;
}

}  // namespace roz::io
