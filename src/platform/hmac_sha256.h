// HMAC-SHA256 over OpenSSL.
//
// An `HmacSha256` is a keyed state: constructing it compresses the inner and
// outer key blocks once; copying it (EVP_MAC_CTX_dup) forks the state with
// everything absorbed so far, and `restart` takes it back to the keyed
// state with nothing absorbed, without allocating: a context kept for
// message after message pays neither the key schedule nor a copy per
// message. The key material inside the OpenSSL context is cleansed when the
// context is freed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/sha256.h"

struct evp_mac_ctx_st;

namespace roz::platform {

class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  HmacSha256(const HmacSha256& other);
  HmacSha256& operator=(const HmacSha256& other);
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  ~HmacSha256();

  // Back to the keyed state, nothing absorbed; also after finalize.
  HmacSha256& restart();
  HmacSha256& update(std::span<const std::uint8_t> data);
  HmacSha256& update(std::string_view text);
  // Ends the computation; the object takes no more input until restarted
  // (copy it first to keep a prepared state).
  Sha256Digest finalize();

 private:
  evp_mac_ctx_st* ctx_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace roz::platform
