#include "platform/chacha12.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/pcg32.h"
#include "platform/splitmix64.h"

namespace roz::platform {
namespace {

std::string hex_words(const std::array<std::uint32_t, 16>& words) {
  std::string out;
  char buf[3];
  for (auto w : words) {
    for (int b = 0; b < 4; ++b) {
      std::snprintf(buf, sizeof buf, "%02x", (w >> (8 * b)) & 0xFF);
      out += buf;
    }
  }
  return out;
}

std::array<std::uint32_t, 16> initial_state(const std::array<std::uint32_t, 8>& key, std::uint32_t w12,
                                            std::uint32_t w13, std::uint32_t w14, std::uint32_t w15) {
  return {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, key[0], key[1], key[2], key[3],
          key[4],     key[5],     key[6],     key[7],     w12,    w13,    w14,    w15};
}

TEST(ChaCha, BlockFunctionKnownAnswers) {
  // Zero key and nonce, block 0: ChaCha20 and ChaCha12 keystreams.
  const auto zero = initial_state({}, 0, 0, 0, 0);
  EXPECT_EQ(hex_words(chacha_block(zero, 20)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  EXPECT_EQ(hex_words(chacha_block(zero, 12)),
            "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
            "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be");
  // The 20-round block with key 00..1f, counter 1 and a nonzero nonce.
  std::array<std::uint32_t, 8> key{};
  for (std::uint32_t i = 0; i < 8; ++i) key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
  const auto out = chacha_block(initial_state(key, 1, 0x09000000, 0x4a000000, 0), 20);
  const std::array<std::uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                                  0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                                  0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                  0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected);
}

TEST(ChaCha, StreamTakesBlocksInCounterOrderAndLowWordFirst) {
  std::array<std::uint32_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
  ChaCha12Stream words(key);
  ChaCha12Stream pairs(key);
  for (std::uint32_t block = 0; block < 3; ++block) {
    const auto expected = chacha_block(initial_state(key, block, 0, 0, 0), 12);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(words.next_u32(), expected[i]) << "block " << block << " word " << i;
    for (int i = 0; i < 16; i += 2) {
      ASSERT_EQ(pairs.next_u64(), std::uint64_t{expected[i]} | std::uint64_t{expected[i + 1]} << 32);
    }
  }
  std::array<std::uint8_t, 32> bytes{};
  for (int i = 0; i < 8; ++i) bytes[4 * i] = static_cast<std::uint8_t>(i + 1);
  ChaCha12Stream from_bytes = ChaCha12Stream::from_bytes(bytes);
  ChaCha12Stream from_words(key);
  EXPECT_EQ(from_bytes.next_u64(), from_words.next_u64());
}

TEST(ChaCha, UniformDrawsUseTheZoneRejection) {
  // uniform_u32(2) accepts a word only when bit 30 is clear and returns its
  // top bit; replay the raw words to check each result.
  std::array<std::uint32_t, 8> key{9, 9, 9, 9, 9, 9, 9, 9};
  ChaCha12Stream raw(key);
  ChaCha12Stream draws(key);
  for (int i = 0; i < 200; ++i) {
    std::uint32_t w;
    do w = raw.next_u32();
    while (w & 0x40000000u);
    ASSERT_EQ(draws.uniform_u32(2), w >> 31);
  }
  // Bound 1: the zone is 2^63 - 1, so draws with the top bit set are
  // rejected and the result is always 0.
  ChaCha12Stream a(key), b(key);
  for (int i = 0; i < 50; ++i) {
    std::uint64_t w;
    do w = b.next_u64();
    while (w >> 63);
    ASSERT_EQ(a.uniform_u64(1), 0u);
    ASSERT_EQ(a.next_u32(), b.next_u32());
  }
  for (std::uint64_t bound : {3ull, 1000ull, (1ull << 40) + 7}) {
    for (int i = 0; i < 100; ++i) ASSERT_LT(a.uniform_u64(bound), bound);
  }
}

TEST(SeedGenerators, KnownOutputs) {
  std::uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(state, kSplitMix64Increment);
  // The overlay seed constant: tag "OVERLAY\0" plus the increment.
  EXPECT_EQ(0x4F5645524C415900ULL + kSplitMix64Increment, 0xED8DBF0BCB8BD515ULL);

  // PCG32 advances first, then permutes the new state.
  Pcg32 pcg(42);
  std::uint64_t s = 42;
  for (int i = 0; i < 10; ++i) {
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const unsigned r = s >> 59;
    const std::uint32_t expected = r == 0 ? x : (x >> r) | (x << (32 - r));
    ASSERT_EQ(pcg.next(), expected);
  }
}

}  // namespace
}  // namespace roz::platform
