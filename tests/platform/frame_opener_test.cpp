#include "platform/frame_opener.h"

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aes_ctr.h"
#include "platform/hmac_sha256.h"
#include "platform/xxhash64.h"
#include "support/seed.h"

namespace roz::platform {
namespace {

// The one-pass open gives what the separate passes give: the HMAC of
// prefix and ciphertext, the AES-CTR decryption and the XXH64 of the body
// after byte 8, for random keys and inputs and for nonces whose counter
// carries out of its low word, out of its high word and around 2^128.
TEST(FrameOpener, AgreesWithTheSeparatePasses) {
  if (!FrameOpener::available()) GTEST_SKIP() << "no SHA or AES instructions";
  const std::uint64_t seed = test::storage_seed("FrameOpener.AgreesWithTheSeparatePasses");
  std::mt19937_64 rng(seed);
  const auto fill = [&](std::span<std::uint8_t> out) {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  };
  for (int round = 0; round < test::rounds(40); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::array<std::uint8_t, 32> data_key;
    std::array<std::uint8_t, 32> mac_key;
    std::array<std::uint8_t, kFramePrefixSize> prefix;
    std::array<std::uint8_t, 16> nonce;
    std::vector<std::uint8_t> cipher(kFrameBodySize);
    fill(data_key);
    fill(mac_key);
    fill(prefix);
    fill(nonce);
    fill(cipher);
    // Counters 128 blocks or fewer away from a carry.
    switch (round % 4) {
      case 1: std::fill(nonce.begin() + 8, nonce.end() - 1, 0xFF); break;
      case 2: std::fill(nonce.begin() + 1, nonce.end() - 1, 0xFF); break;
      case 3: std::fill(nonce.begin(), nonce.end() - 1, 0xFF); break;
      default: break;
    }
    if (round % 4 != 0) nonce.back() = static_cast<std::uint8_t>(0xFF - rng() % 128);

    const FrameOpener opener(data_key, mac_key);
    std::array<std::uint8_t, kFrameBodySize> body;
    const auto opened = opener.open(prefix, nonce, std::span<const std::uint8_t, kFrameBodySize>(cipher), body);

    HmacSha256 mac(mac_key);
    mac.update(prefix);
    mac.update(cipher);
    EXPECT_EQ(opened.tag, mac.finalize());
    std::vector<std::uint8_t> expected(kFrameBodySize);
    aes256_ctr(data_key, nonce, cipher, expected);
    ASSERT_TRUE(std::equal(body.begin(), body.end(), expected.begin()));
    EXPECT_EQ(opened.checksum, xxh64(std::span<const std::uint8_t>(expected).subspan(8)));
  }
}

}  // namespace
}  // namespace roz::platform
