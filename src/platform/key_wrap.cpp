#include "platform/key_wrap.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/fatal.h"
#include "platform/secret.h"

namespace roz::platform {
namespace {

const EVP_CIPHER* wrap_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-WRAP", nullptr);
  check(cipher != nullptr, "aes256_key_wrap: AES-256-WRAP is not available");
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Runs the wrap or unwrap direction; false when OpenSSL rejects the input
// (for unwrap: the integrity register did not match).
bool run(bool wrap, std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
         std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  check(ctx != nullptr, "aes256_key_wrap: out of memory");
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  check(EVP_CipherInit_ex2(ctx.get(), wrap_cipher(), kek.data(), nullptr, wrap ? 1 : 0, nullptr) == 1,
        "aes256_key_wrap: init failed");
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1) return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return false;
  return static_cast<std::size_t>(written + tail) == out.size();
}

}  // namespace

void aes256_key_wrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out) {
  check(in.size() >= 16 && in.size() % 8 == 0 && in.size() < (1u << 30) && out.size() == in.size() + kKeyWrapOverhead,
        "aes256_key_wrap: bad lengths");
  check(run(true, kek, in, out), "aes256_key_wrap: wrap failed");
}

bool aes256_key_unwrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out) {
  check(in.size() >= 24 && in.size() % 8 == 0 && in.size() < (1u << 30) && out.size() + kKeyWrapOverhead == in.size(),
        "aes256_key_unwrap: bad lengths");
  if (run(false, kek, in, out)) return true;
  secure_wipe(out);
  return false;
}

}  // namespace roz::platform
