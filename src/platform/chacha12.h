// ChaCha12Stream: a seeded stream of pseudo-random words from the ChaCha
// block function with 12 rounds.
//
// State layout: the four "expand 32-byte k" constants, eight key words, a
// 64-bit block counter in words 12 (low) and 13 (high) starting at 0, and
// words 14 and 15 zero. Each block yields its 16 output words in order;
// 64-bit draws take two consecutive words, the first as the low half.
// Persisted index parts are derived from this stream, so it must never
// change. Not for secrets: it is a deterministic generator.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace roz::platform {

// The ChaCha block function with `rounds` rounds (even) over a full 16-word
// input state; the output is the permuted state plus the input.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);

class ChaCha12Stream {
 public:
  explicit ChaCha12Stream(const std::array<std::uint32_t, 8>& key);
  // The key as 32 bytes, read as eight little-endian words.
  static ChaCha12Stream from_bytes(std::span<const std::uint8_t, 32> key);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  // Uniform in [0, bound) for 1 <= bound < 2^32: 32-bit draw times bound,
  // rejected while the low half exceeds the zone of bound.
  std::uint32_t uniform_u32(std::uint32_t bound);
  // The same with 64-bit draws and a 128-bit product, for 1 <= bound.
  std::uint64_t uniform_u64(std::uint64_t bound);

 private:
  void refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  unsigned next_word_ = 16;
};

}  // namespace roz::platform
