#include "crypto/seal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"

namespace roz::crypto {
namespace {

std::vector<std::uint8_t> opened_or_empty(const std::expected<platform::SecretBuffer, io::StorageError>& r) {
  return r ? std::vector<std::uint8_t>(r->begin(), r->end()) : std::vector<std::uint8_t>{};
}

TEST(Seal, RoundTripsAtBlockEdgesWithFreshNonces) {
  const RegionSealKeys keys = RegionSealKeys::derive(test::counting_bytes(0));
  for (std::size_t n : {0u, 1u, 16u, 17u, 1000u}) {
    const auto plain = test::pattern_bytes(n);
    const auto a = seal::seal(keys, 42, plain);
    const auto b = seal::seal(keys, 42, plain);
    EXPECT_EQ(a.size(), n + 48);
    EXPECT_NE(a, b) << n;
    EXPECT_EQ(opened_or_empty(seal::open(keys, 42, a)), plain) << n;
    EXPECT_EQ(opened_or_empty(seal::open(keys, 42, b)), plain) << n;
  }
}

TEST(Seal, EveryMismatchIsRegionSealTampered) {
  const RegionSealKeys keys = RegionSealKeys::derive(test::counting_bytes(0));
  const auto blob = seal::seal(keys, 42, test::pattern_bytes(17));
  auto tampered = [](const std::expected<platform::SecretBuffer, io::StorageError>& r) {
    return !r && r.error().is<io::StorageError::RegionSealTampered>();
  };
  EXPECT_TRUE(tampered(seal::open(keys, 43, blob)));
  EXPECT_TRUE(tampered(seal::open(RegionSealKeys::derive(test::counting_bytes(1)), 42, blob)));
  EXPECT_TRUE(tampered(seal::open(keys, 42, std::span(blob).first(47))));
  for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
    auto b = blob;
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(tampered(seal::open(keys, 42, b))) << "bit " << bit;
  }
  EXPECT_EQ(seal::open(keys, 43, blob).error().message(),
            "region content failed authentication (wrong key or erased region)");
}

TEST(Seal, ShortMessageHmacAndWipe) {
  const auto key = test::counting_bytes(7);
  const auto message = test::pattern_bytes(60);
  auto tag = hmac_sha256(key, message);
  EXPECT_TRUE(hmac_sha256_verify(key, message, tag));
  tag[31] ^= 1;
  EXPECT_FALSE(hmac_sha256_verify(key, message, tag));
  auto k = test::counting_bytes(1);
  wipe32(k);
  EXPECT_EQ(k, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace roz::crypto
