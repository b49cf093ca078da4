// FrameOpener: opens an encrypted page frame in one pass, on processors
// with the SHA-256 instructions and AES on 512-bit vectors.
//
// A frame's tag is HMAC-SHA256 over a 24-byte prefix and the ciphertext,
// the body is the ciphertext under AES-256-CTR (the 16-byte nonce is the
// initial counter block, the whole block one 128-bit big-endian counter)
// and the page checksum is XXH64 (seed 0) of the body after its first 8
// bytes. Done one after the other, the HMAC's chain of dependent rounds
// leaves most of the processor idle while the other two wait their turn.
// `open` walks the frame 64 bytes at a time instead: one compression of
// the tag, the decryption of the same stretch of ciphertext and the
// checksum stripes it completes, so the decryption and the checksum run in
// the HMAC's shadow over data in the nearest cache. Every input byte is
// read from the caller's buffer, which the caller owns for the call: the
// bytes the tag covers are the bytes decrypted. The results equal those of
// HmacSha256, Aes256Ctr and xxh64 over the same input (tests compare them).
//
// The caller decides what the results mean: a body whose tag does not
// match must be wiped and dropped unread. A FrameOpener holds the HMAC's
// inner and outer states and the AES round keys; it is immutable, shared
// by any number of threads, and wipes them when released. Constructing one
// where `available()` is false is a programming error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sha256.h"

namespace roz::platform {

inline constexpr std::size_t kFramePrefixSize = 24;
inline constexpr std::size_t kFrameBodySize = 8160;

class FrameOpener {
 public:
  struct Opened {
    Sha256Digest tag;
    // XXH64 of body bytes 8..8160.
    std::uint64_t checksum;
  };

  static bool available();

  FrameOpener(std::span<const std::uint8_t, 32> data_key, std::span<const std::uint8_t, 32> mac_key);
  ~FrameOpener();
  FrameOpener(const FrameOpener&) = delete;
  FrameOpener& operator=(const FrameOpener&) = delete;

  // `body` must not overlap the inputs.
  Opened open(std::span<const std::uint8_t, kFramePrefixSize> prefix, std::span<const std::uint8_t, 16> nonce,
              std::span<const std::uint8_t, kFrameBodySize> ciphertext,
              std::span<std::uint8_t, kFrameBodySize> body) const;

 private:
  // SHA-256 states after the HMAC's inner and outer key blocks.
  std::uint32_t inner_[8];
  std::uint32_t outer_[8];
  // The 15 AES-256 round keys.
  alignas(16) std::uint8_t round_keys_[15 * 16];
};

}  // namespace roz::platform
