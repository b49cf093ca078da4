#include "platform/key_wrap.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"

namespace roz::platform {
namespace {

using test::from_hex;
using test::to_hex;

std::array<std::uint8_t, 32> kek_bytes() {
  std::array<std::uint8_t, 32> kek;
  for (std::size_t i = 0; i < kek.size(); ++i) kek[i] = static_cast<std::uint8_t>(i);
  return kek;
}

// RFC 3394 section 4.6: 256-bit key data under a 256-bit KEK.
TEST(AesKeyWrap, Rfc3394Vector) {
  const auto kek = kek_bytes();
  const auto key = from_hex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
  std::vector<std::uint8_t> wrapped(40);
  aes256_key_wrap(kek, key, wrapped);
  EXPECT_EQ(to_hex(wrapped), "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  std::vector<std::uint8_t> unwrapped(32);
  ASSERT_TRUE(aes256_key_unwrap(kek, wrapped, unwrapped));
  EXPECT_EQ(unwrapped, key);
}

// Any flipped bit of the wrapped key, or another KEK, fails the integrity
// check and leaves zeros in the output.
TEST(AesKeyWrap, TamperingAndWrongKekFailWithZeroedOutput) {
  const auto kek = kek_bytes();
  const auto key = from_hex("00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f");
  std::vector<std::uint8_t> wrapped(40);
  aes256_key_wrap(kek, key, wrapped);
  for (std::size_t bit = 0; bit < wrapped.size() * 8; bit += 13) {
    auto damaged = wrapped;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    std::vector<std::uint8_t> out(32, 0xee);
    EXPECT_FALSE(aes256_key_unwrap(kek, damaged, out)) << "bit " << bit;
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0)) << "bit " << bit;
  }
  auto other = kek;
  other[31] ^= 1;
  std::vector<std::uint8_t> out(32, 0xee);
  EXPECT_FALSE(aes256_key_unwrap(other, wrapped, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0));
}

}  // namespace
}  // namespace roz::platform
