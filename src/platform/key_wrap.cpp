#include "platform/key_wrap.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "platform/constant_time.h"
#include "platform/fatal.h"
#include "platform/fault_injection.h"
#include "platform/openssl_fetch.h"
#include "platform/out_of_memory.h"

namespace roz::platform {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kSemiblock = 8;
constexpr std::uint8_t kInitialValue[kSemiblock] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
// One cipher call covers a whole batch, so its length must fit an int.
constexpr std::size_t kMaxBatch = (INT_MAX / kBlock) / 2;

const EVP_CIPHER* block_cipher() {
  static FetchedAlgorithm<EVP_CIPHER> cipher("AES-256-ECB", EVP_CIPHER_fetch, EVP_CIPHER_free);
  return cipher.get();
}

bool valid_input(std::size_t in_size, std::size_t least) {
  return in_size >= least && in_size % kSemiblock == 0 && in_size < (std::size_t{1} << 30);
}

// The step counter t, big-endian, folded into a register.
void xor_step(std::uint8_t* a, std::uint64_t t) {
  for (int i = 7; i >= 0; --i, t >>= 8) a[i] ^= static_cast<std::uint8_t>(t);
}

void run_blocks(evp_cipher_ctx_st* ctx, bool encrypt, std::uint8_t* blocks, std::size_t count) {
  int written = 0;
  const int length = static_cast<int>(count * kBlock);
  const int done = encrypt ? EVP_EncryptUpdate(ctx, blocks, &written, blocks, length)
                           : EVP_DecryptUpdate(ctx, blocks, &written, blocks, length);
  check(done == 1 && written == length, "aes256_key_wrap: block cipher failed");
}

}  // namespace

Aes256KeyWrap::Aes256KeyWrap(std::span<const std::uint8_t, 32> kek) : kek_(kek) {}

Aes256KeyWrap::~Aes256KeyWrap() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
}

evp_cipher_ctx_st* Aes256KeyWrap::context(bool encrypt) {
  evp_cipher_ctx_st*& ctx = encrypt ? encrypt_ : decrypt_;
  if (ctx != nullptr) return ctx;
  const EVP_CIPHER* cipher = block_cipher();
  ctx = fault_fails(kCipherContextFaultSite) ? nullptr : EVP_CIPHER_CTX_new();
  // With a known cipher and a key of its length, only memory can be short.
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, kek_.bytes().data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
    throw OutOfMemory({"out of memory while making a cipher context"});
  }
  return ctx;
}

void Aes256KeyWrap::wrap_many(std::span<const std::uint8_t> in, std::size_t in_size, std::span<std::uint8_t> out) {
  check(valid_input(in_size, 16), "aes256_key_wrap: bad lengths");
  const std::size_t count = in.size() / in_size;
  const std::size_t out_size = in_size + kKeyWrapOverhead;
  check(in.size() == count * in_size && out.size() == count * out_size && count <= kMaxBatch,
        "aes256_key_wrap: bad lengths");
  if (count == 0) return;
  evp_cipher_ctx_st* ctx = context(true);
  const std::size_t n = in_size / kSemiblock;
  // Block k is input k's register A and the semiblock R[i] in turn; the
  // outputs hold R[1..n] after their first semiblock, which ends as A.
  SecretBuffer work(count * kBlock);
  for (std::size_t k = 0; k < count; ++k) {
    std::memcpy(work.data() + k * kBlock, kInitialValue, kSemiblock);
    std::memcpy(out.data() + k * out_size + kSemiblock, in.data() + k * in_size, in_size);
  }
  for (std::uint64_t j = 0; j < 6; ++j) {
    for (std::size_t i = 1; i <= n; ++i) {
      for (std::size_t k = 0; k < count; ++k) {
        std::memcpy(work.data() + k * kBlock + kSemiblock, out.data() + k * out_size + i * kSemiblock, kSemiblock);
      }
      run_blocks(ctx, true, work.data(), count);
      for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t* block = work.data() + k * kBlock;
        xor_step(block, n * j + i);
        std::memcpy(out.data() + k * out_size + i * kSemiblock, block + kSemiblock, kSemiblock);
      }
    }
  }
  for (std::size_t k = 0; k < count; ++k) std::memcpy(out.data() + k * out_size, work.data() + k * kBlock, kSemiblock);
}

void Aes256KeyWrap::unwrap_many(std::span<const std::uint8_t> in, std::size_t in_size, std::span<std::uint8_t> out,
                                std::span<bool> ok) {
  check(valid_input(in_size, 24), "aes256_key_unwrap: bad lengths");
  const std::size_t count = ok.size();
  const std::size_t out_size = in_size - kKeyWrapOverhead;
  check(in.size() == count * in_size && out.size() == count * out_size && count <= kMaxBatch,
        "aes256_key_unwrap: bad lengths");
  if (count == 0) return;
  evp_cipher_ctx_st* ctx = context(false);
  const std::size_t n = out_size / kSemiblock;
  // As in the wrap, with the outputs holding R[1..n] and the steps reversed.
  SecretBuffer work(count * kBlock);
  for (std::size_t k = 0; k < count; ++k) {
    std::memcpy(work.data() + k * kBlock, in.data() + k * in_size, kSemiblock);
    std::memcpy(out.data() + k * out_size, in.data() + k * in_size + kSemiblock, out_size);
  }
  for (std::uint64_t j = 6; j-- > 0;) {
    for (std::size_t i = n; i >= 1; --i) {
      for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t* block = work.data() + k * kBlock;
        xor_step(block, n * j + i);
        std::memcpy(block + kSemiblock, out.data() + k * out_size + (i - 1) * kSemiblock, kSemiblock);
      }
      run_blocks(ctx, false, work.data(), count);
      for (std::size_t k = 0; k < count; ++k) {
        std::memcpy(out.data() + k * out_size + (i - 1) * kSemiblock, work.data() + k * kBlock + kSemiblock,
                    kSemiblock);
      }
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    ok[k] = constant_time_equal(std::span<const std::uint8_t>(work.data() + k * kBlock, kSemiblock), kInitialValue);
    if (!ok[k]) secure_wipe(out.data() + k * out_size, out_size);
  }
}

void Aes256KeyWrap::wrap(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  check(valid_input(in.size(), 16) && out.size() == in.size() + kKeyWrapOverhead, "aes256_key_wrap: bad lengths");
  wrap_many(in, in.size(), out);
}

bool Aes256KeyWrap::unwrap(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  check(valid_input(in.size(), 24) && out.size() + kKeyWrapOverhead == in.size(), "aes256_key_unwrap: bad lengths");
  bool ok = false;
  unwrap_many(in, in.size(), out, std::span(&ok, 1));
  return ok;
}

void aes256_key_wrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out) {
  Aes256KeyWrap(kek).wrap(in, out);
}

bool aes256_key_unwrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out) {
  return Aes256KeyWrap(kek).unwrap(in, out);
}

}  // namespace roz::platform
