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
//
// The generator is instantiated on the first refill, not at construction,
// so that its making and every refill can fail as a value: a generator
// that cannot deliver (its state cannot be allocated, or the secure
// generator refuses to seed it) hands out nothing, and the caller fails
// what it was doing. A nonce never comes from anything weaker.
//
// Not synchronised: one thread at a time (the manager's commit holds it
// under its frame-buffer lock). The buffer is wiped when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/platform_error.h"

struct evp_rand_ctx_st;

namespace roz::platform {

class Drbg {
 public:
  Drbg() = default;
  Drbg(const Drbg&) = delete;
  Drbg& operator=(const Drbg&) = delete;
  ~Drbg();

  // Fills `out`; on a failure (kind OutOfMemory when memory ran out) the
  // contents of `out` are not to be used.
  [[nodiscard]] std::expected<void, PlatformError> generate(std::span<std::uint8_t> out);

 private:
  static constexpr std::size_t kBufferSize = 4096;

  std::expected<void, PlatformError> refill();

  evp_rand_ctx_st* ctx_ = nullptr;
  std::array<std::uint8_t, kBufferSize> buffer_;
  std::size_t used_ = kBufferSize;
  std::uint64_t fork_generation_ = 0;
};

}  // namespace roz::platform
