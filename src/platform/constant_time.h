// Comparison of secrets (tags, check values, digests) in time that depends
// only on their lengths, never on where they first differ.
#pragma once

#include <cstdint>
#include <span>

namespace roz::platform {

// False when the lengths differ (lengths are not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace roz::platform
