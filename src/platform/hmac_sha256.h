// HMAC-SHA256 over OpenSSL's SHA-256 compression.
//
// An `HmacSha256` is a keyed state held inline: constructing it compresses
// the inner and outer key blocks once; copying it forks the state with
// everything absorbed so far, and `restart` takes it back to the keyed
// state with nothing absorbed. Nothing allocates, so a MAC under a fresh
// key (every sealed item has its own) costs the hashing alone. The keyed
// states stand in for the key and are wiped when the object is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/sha256.h"

namespace roz::platform {

class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  HmacSha256(const HmacSha256& other) = default;
  HmacSha256& operator=(const HmacSha256& other) = default;
  ~HmacSha256();

  // Back to the keyed state, nothing absorbed; also after finalize.
  HmacSha256& restart();
  HmacSha256& update(std::span<const std::uint8_t> data);
  HmacSha256& update(std::string_view text);
  // Ends the computation; the object takes no more input until restarted
  // (copy it first to keep a prepared state).
  Sha256Digest finalize();

  // A message given as two consecutive parts.
  struct Parts {
    std::span<const std::uint8_t> head;
    std::span<const std::uint8_t> body;
  };
  // The tags of two messages under this key, as if each were absorbed
  // into a restarted copy and finalized; what this object absorbed so far
  // does not enter. One SHA-256 stream is a chain of dependent rounds, so
  // with the CPU's SHA instructions two messages of one shape (equal head
  // and body lengths) are hashed side by side in about 0.7 of the time of
  // two in turn; other shapes, or a CPU without them, take the plain way.
  std::array<Sha256Digest, 2> tag_two(Parts a, Parts b) const;

  // The size of one SHA-256 state (OpenSSL's SHA256_CTX), checked where
  // the state is used.
  static constexpr std::size_t kStateSize = 112;

 private:
  using State = std::array<std::uint64_t, kStateSize / 8>;
  State keyed_inner_;
  State keyed_outer_;
  State inner_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace roz::platform
