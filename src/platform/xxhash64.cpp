#include "platform/xxhash64.h"

#include <xxhash.h>

namespace roz::platform {

std::uint64_t xxh64(std::span<const std::uint8_t> data, std::uint64_t seed) {
  return XXH64(data.data(), data.size(), seed);
}

}  // namespace roz::platform
