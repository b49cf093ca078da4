#include "platform/hmac_sha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <utility>

#include "platform/fatal.h"

namespace roz::platform {
namespace {

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  check(mac != nullptr, "hmac_sha256: HMAC is not available");
  return mac;
}

}  // namespace

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : ctx_(EVP_MAC_CTX_new(hmac_mac())) {
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t kEmpty[1] = {0};
  const std::uint8_t* key_data = key.empty() ? kEmpty : key.data();
  check(ctx_ != nullptr && EVP_MAC_init(ctx_, key_data, key.size(), params) == 1, "hmac_sha256: init failed");
}

HmacSha256::HmacSha256(const HmacSha256& other) : ctx_(EVP_MAC_CTX_dup(other.ctx_)) {
  check(ctx_ != nullptr, "hmac_sha256: copy failed");
}

HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
  if (this != &other) *this = HmacSha256(other);
  return *this;
}

HmacSha256::HmacSha256(HmacSha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(ctx_); }

HmacSha256& HmacSha256::restart() {
  // No key: the context goes back to its compressed key blocks.
  check(ctx_ != nullptr && EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1, "hmac_sha256: restart failed");
  return *this;
}

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> data) {
  check(ctx_ != nullptr && EVP_MAC_update(ctx_, data.data(), data.size()) == 1, "hmac_sha256: update failed");
  return *this;
}

HmacSha256& HmacSha256::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest HmacSha256::finalize() {
  Sha256Digest tag;
  std::size_t len = 0;
  check(ctx_ != nullptr && EVP_MAC_final(ctx_, tag.data(), &len, tag.size()) == 1 && len == kSha256Len,
        "hmac_sha256: finalize failed");
  return tag;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256(key).update(data).finalize();
}

}  // namespace roz::platform
