#include "platform/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "platform/fatal.h"

namespace roz::platform {
namespace {

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  check(kdf != nullptr, "hkdf_sha256: HKDF is not available");
  return kdf;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// OpenSSL takes byte strings as non-const void pointers and wants a
// non-null pointer even for an empty string.
void* param_bytes(std::span<const std::uint8_t> bytes) {
  static std::uint8_t empty[1] = {0};
  return bytes.empty() ? empty : const_cast<std::uint8_t*>(bytes.data());
}

void run(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
         std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  check(!out.empty() && out.size() <= kHkdfMaxOutput, "hkdf_sha256: output length out of range");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf_kdf()));
  check(ctx != nullptr, "hkdf_sha256: out of memory");
  char digest[] = "SHA256";
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(key), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "hkdf_sha256: derive failed");
}

}  // namespace

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  run(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, out);
}

Sha256Digest hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  Sha256Digest prk;
  run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk);
  return prk;
}

void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) {
  run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

}  // namespace roz::platform
