#include "crypto/key_wrap.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace roz::crypto {
namespace {

std::array<std::uint8_t, 32> bytes_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

TEST(KeyWrap, RoundTripAndEveryFailureIsKeyUnwrapFailed) {
  const auto kek = bytes_from(0);
  const auto key = bytes_from(100);
  const WrappedKey wrapped = aes_kw_wrap(kek, key);
  auto back = unwrap_key(kek, wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(test::to_hex(back->bytes()), test::to_hex(key));

  auto other = kek;
  other[9] ^= 0x10;
  auto wrong = aes_kw_unwrap(other, wrapped);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "key unwrap failed (AES-KW integrity check)");
  for (std::size_t i = 0; i < wrapped.size(); i += 3) {
    WrappedKey damaged = wrapped;
    damaged[i] ^= 0x01;
    EXPECT_TRUE(aes_kw_unwrap(kek, damaged).error().is<io::StorageError::KeyUnwrapFailed>()) << i;
  }
}

}  // namespace
}  // namespace roz::crypto
