#include "platform/aes_ctr.h"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/out_of_memory.h"
#include "support/hex.h"

namespace roz::platform {
namespace {

using test::from_hex;
using test::pattern_bytes;

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  const auto v = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt.
TEST(Aes256Ctr, NistVector) {
  const auto key = fixed<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto nonce = fixed<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const auto cipher = from_hex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  std::vector<std::uint8_t> out(plain.size());
  aes256_ctr(key, nonce, plain, out);
  EXPECT_EQ(out, cipher);
  // Decryption is the same operation, here in place.
  aes256_ctr(key, nonce, out, out);
  EXPECT_EQ(out, plain);
}

// Keystream computed independently: AES-256-ECB of each counter block, the
// counter advanced here as a 128-bit big-endian integer.
std::vector<std::uint8_t> reference_keystream(std::span<const std::uint8_t, 32> key,
                                              std::array<std::uint8_t, 16> counter, std::size_t len) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, EVP_aes_256_ecb(), key.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<std::uint8_t> out;
  while (out.size() < len) {
    std::array<std::uint8_t, 16> block{};
    int n = 0;
    EVP_EncryptUpdate(ctx, block.data(), &n, counter.data(), 16);
    out.insert(out.end(), block.begin(), block.end());
    for (int i = 15; i >= 0; --i) {
      if (++counter[static_cast<std::size_t>(i)] != 0) break;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(len);
  return out;
}

// The whole nonce is the counter: carries cross the 32- and 64-bit word
// boundaries, and the all-0xFF nonce wraps to zero.
TEST(Aes256Ctr, CounterCarriesThroughAllSixteenBytes) {
  const auto key = fixed<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string_view nonces[] = {
      "0123456789abcdef" "fffffffffffffffe",
      "0123456789abcdef" "ffffffffffffffff",
      "ffffffffffffffffffffffffffffffff",
      "00000000000000000000fffffffffffd",
  };
  const auto plain = pattern_bytes(16 * 5 + 7);
  for (auto hex : nonces) {
    const auto nonce = fixed<16>(hex);
    const auto stream = reference_keystream(key, nonce, plain.size());
    std::vector<std::uint8_t> expected(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) expected[i] = plain[i] ^ stream[i];
    std::vector<std::uint8_t> out(plain.size());
    aes256_ctr(key, nonce, plain, out);
    EXPECT_EQ(out, expected) << "nonce " << hex;
  }
}

// A reused context restarts the counter at each nonce: no keystream left
// over from the previous message's partial block.
TEST(Aes256Ctr, ReusedContextRestartsAtEachNonce) {
  const auto key = fixed<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto nonce_a = fixed<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto nonce_b = fixed<16>("00000000000000000000000000000001");
  const auto page = pattern_bytes(8160);
  Aes256Ctr ctx(key);
  std::vector<std::uint8_t> first(7);
  ctx.apply(nonce_a, std::span(page).first(7), first);
  std::vector<std::uint8_t> reused(page.size());
  ctx.apply(nonce_b, page, reused);
  std::vector<std::uint8_t> fresh(page.size());
  aes256_ctr(key, nonce_b, page, fresh);
  EXPECT_EQ(reused, fresh);
}

// A context that cannot be made is memory run out, not an abort: the
// failure names it, and the next context is made as before.
TEST(Aes256Ctr, AContextThatCannotBeMadeIsAnAllocationFailure) {
  const std::array<std::uint8_t, 32> key{};
  arm_fault(kCipherContextFaultSite, 0, FaultKind::OutOfMemory);
  try {
    Aes256Ctr cipher(key);
    ADD_FAILURE() << "no failure";
  } catch (const OutOfMemory& e) {
    EXPECT_STREQ(e.what(), "out of memory while making a cipher context");
  }
  EXPECT_TRUE(fault_fired());
  const std::array<std::uint8_t, 16> nonce{};
  std::array<std::uint8_t, 16> in{}, out{};
  aes256_ctr(key, nonce, in, out);
  EXPECT_NE(out, in);
}

}  // namespace
}  // namespace roz::platform
