#include "platform/aes_ctr.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "platform/fatal.h"
#include "platform/fault_injection.h"
#include "platform/openssl_fetch.h"
#include "platform/out_of_memory.h"

namespace roz::platform {
namespace {

const EVP_CIPHER* aes256_ctr_cipher() {
  static FetchedAlgorithm<EVP_CIPHER> cipher("AES-256-CTR", EVP_CIPHER_fetch, EVP_CIPHER_free);
  return cipher.get();
}

}  // namespace

Aes256Ctr::Aes256Ctr(std::span<const std::uint8_t, kAesKeyLen> key) {
  const EVP_CIPHER* cipher = aes256_ctr_cipher();
  ctx_ = fault_fails(kCipherContextFaultSite) ? nullptr : EVP_CIPHER_CTX_new();
  // With a known cipher and a key of its length, only memory can be short.
  if (ctx_ == nullptr || EVP_EncryptInit_ex2(ctx_, cipher, key.data(), nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw OutOfMemory({"out of memory while making a cipher context"});
  }
}

Aes256Ctr::~Aes256Ctr() { EVP_CIPHER_CTX_free(ctx_); }

void Aes256Ctr::apply(std::span<const std::uint8_t, kAesBlockLen> nonce, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out) {
  check(in.size() == out.size(), "aes256_ctr: output length differs from input length");
  // Setting the IV alone restarts the counter and drops buffered keystream.
  check(EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) == 1, "aes256_ctr: set nonce failed");
  std::size_t done = 0;
  while (done < in.size()) {
    // Chunks are whole blocks, so the counter runs on across them.
    const std::size_t n = std::min<std::size_t>(in.size() - done, INT_MAX & ~std::size_t{kAesBlockLen - 1});
    int written = 0;
    check(EVP_EncryptUpdate(ctx_, out.data() + done, &written, in.data() + done, static_cast<int>(n)) == 1 &&
              static_cast<std::size_t>(written) == n,
          "aes256_ctr: update failed");
    done += n;
  }
}

void aes256_ctr(std::span<const std::uint8_t, kAesKeyLen> key, std::span<const std::uint8_t, kAesBlockLen> nonce,
                std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Aes256Ctr(key).apply(nonce, in, out);
}

}  // namespace roz::platform
