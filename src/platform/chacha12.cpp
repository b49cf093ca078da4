#include "platform/chacha12.h"

#include <bit>

#include "platform/bytes.h"
#include "platform/fatal.h"

namespace roz::platform {
namespace {

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
  auto x = input;
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaCha12Stream::ChaCha12Stream(const std::array<std::uint32_t, 8>& key) {
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state_[4 + i] = key[i];
}

ChaCha12Stream ChaCha12Stream::from_bytes(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) words[i] = load_le<std::uint32_t>(key, 4 * i);
  return ChaCha12Stream(words);
}

void ChaCha12Stream::refill() {
  block_ = chacha_block(state_, 12);
  if (++state_[12] == 0) ++state_[13];
  next_word_ = 0;
}

std::uint32_t ChaCha12Stream::next_u32() {
  if (next_word_ == 16) refill();
  return block_[next_word_++];
}

std::uint64_t ChaCha12Stream::next_u64() {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | (high << 32);
}

std::uint32_t ChaCha12Stream::uniform_u32(std::uint32_t bound) {
  check(bound != 0, "ChaCha12Stream::uniform_u32: bound must be nonzero");
  const std::uint32_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const std::uint64_t product = std::uint64_t{next_u32()} * bound;
    if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
  }
}

std::uint64_t ChaCha12Stream::uniform_u64(std::uint64_t bound) {
  check(bound != 0, "ChaCha12Stream::uniform_u64: bound must be nonzero");
  const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * bound;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace roz::platform
