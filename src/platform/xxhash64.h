// XXH64, the 64-bit non-cryptographic hash of page checksums and name
// hashes. A thin layer over libxxhash so that no other layer includes it.
#pragma once

#include <cstdint>
#include <span>

namespace roz::platform {

std::uint64_t xxh64(std::span<const std::uint8_t> data, std::uint64_t seed = 0);

}  // namespace roz::platform
