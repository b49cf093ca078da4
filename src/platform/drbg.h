// Drbg: a deterministic random bit generator of one owner, for the nonces
// of a writer that encrypts page after page.
//
// An AES-256 counter-mode DRBG (OpenSSL's CTR-DRBG with derivation
// function) instantiated from the secure random generator, which also
// reseeds it on OpenSSL's schedule and after a fork. Its output is handed
// out from a buffer filled a few kilobytes at a time, so a 16-byte nonce
// costs a copy instead of a call into the generator; the outputs are
// uniformly random, never a counter. A buffer filled before a fork is
// dropped in the child, so parent and child never hand out the same bytes.
// A generator that cannot deliver stops the process, as random_bytes does.
//
// Not synchronised: one thread at a time (the manager's commit holds it
// under its frame-buffer lock). The buffer is wiped when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct evp_rand_ctx_st;

namespace roz::platform {

class Drbg {
 public:
  Drbg();
  Drbg(const Drbg&) = delete;
  Drbg& operator=(const Drbg&) = delete;
  ~Drbg();

  void generate(std::span<std::uint8_t> out);

 private:
  static constexpr std::size_t kBufferSize = 4096;

  void refill();

  evp_rand_ctx_st* ctx_;
  std::array<std::uint8_t, kBufferSize> buffer_;
  std::size_t used_ = kBufferSize;
  std::uint64_t fork_generation_;
};

}  // namespace roz::platform
