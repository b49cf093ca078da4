#include "platform/sha256.h"

#include <openssl/evp.h>

#include <utility>

#include "platform/fatal.h"
#include "platform/openssl_fetch.h"
#include "platform/out_of_memory.h"

namespace roz::platform {
namespace {

const EVP_MD* sha256_md() {
  static FetchedAlgorithm<EVP_MD> md("SHA256", EVP_MD_fetch, EVP_MD_free);
  return md.get();
}

}  // namespace

namespace {

// A digest context that cannot be made or set up: only memory can be short.
[[noreturn]] void no_context(EVP_MD_CTX* ctx) {
  EVP_MD_CTX_free(ctx);
  throw OutOfMemory({"out of memory while making a digest context"});
}

}  // namespace

Sha256::Sha256() : ctx_(nullptr) {
  const EVP_MD* md = sha256_md();
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) no_context(ctx_);
}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) no_context(ctx_);
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *this = Sha256(other);
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  check(ctx_ != nullptr && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1, "sha256: update failed");
  return *this;
}

Sha256& Sha256::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::finalize() {
  Sha256Digest digest;
  unsigned int len = 0;
  check(ctx_ != nullptr && EVP_DigestFinal_ex(ctx_, digest.data(), &len) == 1 && len == kSha256Len,
        "sha256: finalize failed");
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest;
  unsigned int len = 0;
  // The one-shot form makes a digest context of its own.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, sha256_md(), nullptr) != 1) {
    throw OutOfMemory({"out of memory while making a digest context"});
  }
  return digest;
}

}  // namespace roz::platform
