// PCG32 (XSH-RR), used to expand a 64-bit seed into stream-cipher key words.
//
// Each call first advances the 64-bit LCG state and then permutes the new
// state into a 32-bit output; seeded generators of persisted structures
// depend on this exact order.
#pragma once

#include <array>
#include <cstdint>

namespace roz::platform {

class Pcg32 {
 public:
  explicit constexpr Pcg32(std::uint64_t state) : state_(state) {}

  constexpr std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto x = static_cast<std::uint32_t>(((state_ >> 18) ^ state_) >> 27);
    const auto r = static_cast<unsigned>(state_ >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
  }

  // Eight consecutive outputs: a 256-bit key for ChaCha12Stream.
  constexpr std::array<std::uint32_t, 8> next_key() {
    std::array<std::uint32_t, 8> key{};
    for (auto& word : key) word = next();
    return key;
  }

 private:
  std::uint64_t state_;
};

}  // namespace roz::platform
