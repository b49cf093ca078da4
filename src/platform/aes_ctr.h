// AES-256 in counter mode over OpenSSL.
//
// The 16-byte nonce is the initial counter block and the whole block counts
// as one 128-bit big-endian integer, incremented per 16-byte block modulo
// 2^128: there is no fixed nonce part, so a nonce ending in 0xFF bytes
// carries into the bytes before them. Encryption and decryption are the same
// keystream XOR; the output may be the input itself (same span), but must not
// overlap it otherwise. A final partial block is allowed.
//
// `Aes256Ctr` keeps one key schedule for many messages and is used by one
// thread at a time; its OpenSSL context (key schedule and any buffered
// keystream) is cleansed when it is released. A context that cannot be
// made is memory run out, thrown as any allocation failure of the engine
// (OutOfMemory: "out of memory while making a cipher context").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;

namespace roz::platform {

inline constexpr std::size_t kAesKeyLen = 32;
inline constexpr std::size_t kAesBlockLen = 16;

class Aes256Ctr {
 public:
  explicit Aes256Ctr(std::span<const std::uint8_t, kAesKeyLen> key);
  Aes256Ctr(const Aes256Ctr&) = delete;
  Aes256Ctr& operator=(const Aes256Ctr&) = delete;
  ~Aes256Ctr();

  // out.size() must equal in.size().
  void apply(std::span<const std::uint8_t, kAesBlockLen> nonce, std::span<const std::uint8_t> in,
             std::span<std::uint8_t> out);

 private:
  evp_cipher_ctx_st* ctx_;
};

void aes256_ctr(std::span<const std::uint8_t, kAesKeyLen> key, std::span<const std::uint8_t, kAesBlockLen> nonce,
                std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace roz::platform
