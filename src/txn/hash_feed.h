// The small pieces every recomputation of page hashes and payload digests
// shares: fixed-width little-endian lengths fed to a BLAKE3 hasher, and the
// 28-byte truncation of its output that pages and slots store.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "platform/blake3.h"
#include "platform/bytes.h"

namespace roz::txn {

using Hash28 = std::array<std::uint8_t, 28>;

inline Hash28 first28(const platform::Blake3Digest& digest) {
  Hash28 h;
  std::copy_n(digest.begin(), h.size(), h.begin());
  return h;
}

template <typename T>
void feed_le(platform::Blake3Hasher& hasher, T value) {
  std::uint8_t b[sizeof(T)];
  platform::store_le<T>(std::span<std::uint8_t>(b, sizeof b), 0, value);
  hasher.update(std::span<const std::uint8_t>(b, sizeof b));
}

}  // namespace roz::txn
