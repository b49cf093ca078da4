#include "platform/secret.h"

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/constant_time.h"
#include "platform/random.h"

namespace roz::platform {
namespace {

TEST(SecretBytes, MovesLeaveZerosAndWipeClears) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x5a);
  SecretKey a(raw);
  SecretKey b = std::move(a);
  EXPECT_EQ(std::vector(a.bytes().begin(), a.bytes().end()), std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(std::vector(b.bytes().begin(), b.bytes().end()), std::vector<std::uint8_t>(32, 0x5a));
  SecretKey c = b.clone();
  b.wipe();
  EXPECT_EQ(std::vector(b.bytes().begin(), b.bytes().end()), std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(std::vector(c.bytes().begin(), c.bytes().end()), std::vector<std::uint8_t>(32, 0x5a));
  std::vector<std::uint8_t> buf(100, 0xff);
  secure_wipe(buf);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(100, 0));
}

TEST(ConstantTimeEqual, ComparesContentsAndLengths) {
  const std::vector<std::uint8_t> a(32, 7);
  auto b = a;
  EXPECT_TRUE(constant_time_equal(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(constant_time_equal(a, b));
  b = a;
  b[0] ^= 0x80;
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, std::span(a).first(31)));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(RandomBytes, FillsAndDiffers) {
  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 64; ++i) seen.insert(random_array<16>());
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace roz::platform
