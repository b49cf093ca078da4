#include "platform/key_wrap.h"

#include <openssl/evp.h>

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

// RFC 3394 sections 4.3, 4.5 and 4.6: 128-, 192- and 256-bit key data
// under a 256-bit KEK.
TEST(AesKeyWrap, Rfc3394Vectors) {
  struct Case {
    const char* key;
    const char* wrapped;
  };
  const Case cases[] = {
      {"00112233445566778899aabbccddeeff", "64e8c3f9ce0f5ba263e9777905818a2a93c8191e7d6e8ae7"},
      {"00112233445566778899aabbccddeeff0001020304050607",
       "a8f9bc1612c68b3ff6e6f4fbe30e71e4769c8b80a32cb8958cd5d17d6b254da1"},
      {"00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f",
       "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21"},
  };
  const auto kek = kek_bytes();
  for (const Case& c : cases) {
    const auto key = from_hex(c.key);
    std::vector<std::uint8_t> wrapped(key.size() + 8);
    aes256_key_wrap(kek, key, wrapped);
    EXPECT_EQ(to_hex(wrapped), c.wrapped);
    std::vector<std::uint8_t> unwrapped(key.size());
    ASSERT_TRUE(aes256_key_unwrap(kek, wrapped, unwrapped)) << c.key;
    EXPECT_EQ(unwrapped, key);
  }
}

// OpenSSL's own wrap cipher, as an independent reference.
std::vector<std::uint8_t> reference_wrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-WRAP", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  EVP_EncryptInit_ex2(ctx, cipher, kek.data(), nullptr, nullptr);
  std::vector<std::uint8_t> out(in.size() + 8);
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// A batch gives each input what a lone wrap gives it, whatever its length,
// and an unwrap batch fails exactly its damaged members, zeroing only them.
TEST(AesKeyWrap, BatchesMatchTheReferenceInputByInput) {
  auto kek = kek_bytes();
  kek[5] ^= 0x5a;
  Aes256KeyWrap wrapper(kek);
  for (const std::size_t size : {16u, 24u, 32u, 64u}) {
    constexpr std::size_t count = 37;
    std::vector<std::uint8_t> keys(count * size);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i * 7 + size);
    std::vector<std::uint8_t> wrapped(count * (size + 8));
    wrapper.wrap_many(keys, size, wrapped);
    for (std::size_t k = 0; k < count; ++k) {
      const auto one = std::span(keys).subspan(k * size, size);
      const auto reference = reference_wrap(kek, one);
      ASSERT_EQ(to_hex(std::span(wrapped).subspan(k * (size + 8), size + 8)), to_hex(reference))
          << "size " << size << " input " << k;
    }
    const std::size_t damaged[] = {0, 13, count - 1};
    for (std::size_t k : damaged) wrapped[k * (size + 8) + (k % (size + 8))] ^= 0x10;
    std::vector<std::uint8_t> unwrapped(count * size, 0xee);
    std::array<bool, count> ok{};
    wrapper.unwrap_many(wrapped, size + 8, unwrapped, ok);
    for (std::size_t k = 0; k < count; ++k) {
      const bool bad = k == 0 || k == 13 || k == count - 1;
      EXPECT_EQ(ok[k], !bad) << "size " << size << " input " << k;
      const auto expected = bad ? std::vector<std::uint8_t>(size, 0)
                                : std::vector<std::uint8_t>(keys.begin() + static_cast<std::ptrdiff_t>(k * size),
                                                            keys.begin() + static_cast<std::ptrdiff_t>((k + 1) * size));
      EXPECT_EQ(to_hex(std::span(unwrapped).subspan(k * size, size)), to_hex(expected))
          << "size " << size << " input " << k;
    }
  }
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
