#include "platform/hmac_sha256.h"

// The one-block SHA-256 interface is the only one with a state that can be
// copied without allocating; OpenSSL 3 marks it deprecated in favour of
// EVP, whose per-context set-up costs more than hashing a short message.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "platform/fatal.h"
#include "platform/secret.h"

namespace roz::platform {
namespace {

static_assert(sizeof(SHA256_CTX) == HmacSha256::kStateSize);
static_assert(alignof(SHA256_CTX) <= alignof(std::uint64_t));

constexpr std::size_t kBlock = 64;

SHA256_CTX* ctx(auto& state) { return reinterpret_cast<SHA256_CTX*>(state.data()); }

void absorb(auto& state, const void* data, std::size_t size) {
  check(SHA256_Update(ctx(state), data, size) == 1, "hmac_sha256: update failed");
}

void start_padded(auto& state, const std::array<std::uint8_t, kBlock>& key_block, std::uint8_t pad) {
  std::array<std::uint8_t, kBlock> padded;
  for (std::size_t i = 0; i < kBlock; ++i) padded[i] = key_block[i] ^ pad;
  check(SHA256_Init(ctx(state)) == 1, "hmac_sha256: init failed");
  absorb(state, padded.data(), padded.size());
  secure_wipe(padded.data(), padded.size());
}

}  // namespace

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) {
  // A key longer than a block is replaced by its hash, per the definition.
  std::array<std::uint8_t, kBlock> key_block{};
  if (key.size() > kBlock) {
    const Sha256Digest hashed = sha256(key);
    std::memcpy(key_block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(key_block.data(), key.data(), key.size());
  }
  start_padded(keyed_inner_, key_block, 0x36);
  start_padded(keyed_outer_, key_block, 0x5c);
  secure_wipe(key_block.data(), key_block.size());
  inner_ = keyed_inner_;
}

HmacSha256::~HmacSha256() {
  secure_wipe(keyed_inner_.data(), sizeof(keyed_inner_));
  secure_wipe(keyed_outer_.data(), sizeof(keyed_outer_));
  secure_wipe(inner_.data(), sizeof(inner_));
}

HmacSha256& HmacSha256::restart() {
  inner_ = keyed_inner_;
  return *this;
}

HmacSha256& HmacSha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) absorb(inner_, data.data(), data.size());
  return *this;
}

HmacSha256& HmacSha256::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest HmacSha256::finalize() {
  Sha256Digest inner_digest;
  check(SHA256_Final(inner_digest.data(), ctx(inner_)) == 1, "hmac_sha256: finalize failed");
  State outer = keyed_outer_;
  absorb(outer, inner_digest.data(), inner_digest.size());
  Sha256Digest tag;
  check(SHA256_Final(tag.data(), ctx(outer)) == 1, "hmac_sha256: finalize failed");
  secure_wipe(outer.data(), sizeof(outer));
  return tag;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  return HmacSha256(key).update(data).finalize();
}

}  // namespace roz::platform
