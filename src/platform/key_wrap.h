// AES-256 key wrap (RFC 3394, default initial value A6A6A6A6A6A6A6A6).
// Wrapping n 64-bit semiblocks (n >= 2) gives n + 1 semiblocks; unwrapping
// checks the integrity register, and a wrong key-encryption key and a
// damaged input are indistinguishable.
//
// The wrap's 6n steps run on OpenSSL's AES-256 block cipher (ECB over one
// block per input and step). `Aes256KeyWrap` keeps the key-encryption key's
// schedules for many calls (a page of fetched atoms, a batch of new ones),
// and the `_many` forms run the same step of every input of a batch in one
// cipher call. It is used by one thread at a time; its cipher contexts and
// its copy of the key are cleansed when it is released, and every working
// block is wiped when a call returns. A context that cannot be made is
// memory run out (OutOfMemory, as any allocation of the engine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/secret.h"

struct evp_cipher_ctx_st;

namespace roz::platform {

inline constexpr std::size_t kKeyWrapOverhead = 8;

class Aes256KeyWrap {
 public:
  explicit Aes256KeyWrap(std::span<const std::uint8_t, 32> kek);
  Aes256KeyWrap(const Aes256KeyWrap&) = delete;
  Aes256KeyWrap& operator=(const Aes256KeyWrap&) = delete;
  ~Aes256KeyWrap();

  // in.size() is a multiple of 8 and at least 16; out.size() == in.size() + 8.
  void wrap(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // in.size() is a multiple of 8 and at least 24; out.size() == in.size() - 8.
  // False on an integrity failure, with `out` overwritten with zeros.
  [[nodiscard]] bool unwrap(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

  // `ok.size()` inputs of `in_size` bytes each, end to end in `in`, into as
  // many outputs end to end in `out` (each in_size + 8 bytes for a wrap,
  // in_size - 8 for an unwrap). An unwrap sets ok[i] per input and zeroes
  // the output of every input that failed.
  void wrap_many(std::span<const std::uint8_t> in, std::size_t in_size, std::span<std::uint8_t> out);
  void unwrap_many(std::span<const std::uint8_t> in, std::size_t in_size, std::span<std::uint8_t> out,
                   std::span<bool> ok);

 private:
  evp_cipher_ctx_st* context(bool encrypt);

  SecretKey kek_;
  evp_cipher_ctx_st* encrypt_ = nullptr;  // each made on first use
  evp_cipher_ctx_st* decrypt_ = nullptr;
};

void aes256_key_wrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out);
[[nodiscard]] bool aes256_key_unwrap(std::span<const std::uint8_t, 32> kek, std::span<const std::uint8_t> in,
                                     std::span<std::uint8_t> out);

}  // namespace roz::platform
