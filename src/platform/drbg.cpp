#include "platform/drbg.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/fatal.h"
#include "platform/secret.h"

namespace roz::platform {
namespace {

// Advanced in every child a fork makes: a generator that sees another value
// than at its last refill drops its buffer.
std::atomic<std::uint64_t> g_fork_generation{0};

std::uint64_t fork_generation() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    check(pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }) == 0,
          "drbg: fork handler registration failed");
  });
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

Drbg::Drbg() : fork_generation_(fork_generation()) {
  EVP_RAND* rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  check(rand != nullptr, "drbg: CTR-DRBG is not available");
  ctx_ = EVP_RAND_CTX_new(rand, RAND_get0_primary(nullptr));
  EVP_RAND_free(rand);
  char cipher[] = "AES-256-CTR";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_end(),
  };
  check(ctx_ != nullptr && EVP_RAND_instantiate(ctx_, 256, 0, nullptr, 0, params) == 1,
        "drbg: seeding from the secure generator failed");
}

Drbg::~Drbg() {
  secure_wipe(buffer_.data(), buffer_.size());
  EVP_RAND_CTX_free(ctx_);
}

void Drbg::refill() {
  check(EVP_RAND_generate(ctx_, buffer_.data(), buffer_.size(), 256, 0, nullptr, 0) == 1,
        "drbg: the generator failed");
  used_ = 0;
  fork_generation_ = fork_generation();
}

void Drbg::generate(std::span<std::uint8_t> out) {
  if (fork_generation() != fork_generation_) used_ = buffer_.size();
  while (!out.empty()) {
    if (used_ == buffer_.size()) refill();
    const std::size_t n = std::min(out.size(), buffer_.size() - used_);
    std::copy_n(buffer_.data() + used_, n, out.data());
    used_ += n;
    out = out.subspan(n);
  }
}

}  // namespace roz::platform
