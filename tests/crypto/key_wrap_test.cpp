#include "crypto/key_wrap.h"

#include <gtest/gtest.h>

#include "support/hex.h"

namespace roz::crypto {
namespace {

TEST(KeyWrap, RoundTripAndEveryFailureIsKeyUnwrapFailed) {
  const auto kek = test::counting_bytes(0);
  const auto key = test::counting_bytes(100);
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
