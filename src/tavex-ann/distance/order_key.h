// Order keys: a 32-bit float distance carried as a u32 that sorts like it.
//
// Non-negative values get their sign bit set, negative values have every bit
// inverted; comparing keys as unsigned integers is the IEEE total order of
// the distances (-0.0 before +0.0). Heaps and sorts of the search and the
// graph construction compare keys instead of floats.
#pragma once

#include <bit>
#include <cstdint>

namespace roz::tavex {

constexpr std::uint32_t order_key(float distance) {
  const auto bits = std::bit_cast<std::uint32_t>(distance);
  return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

constexpr float key_distance(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) ? key & 0x7FFFFFFFu : ~key);
}

}  // namespace roz::tavex
