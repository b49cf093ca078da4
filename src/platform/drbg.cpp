#include "platform/drbg.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/fault_injection.h"
#include "platform/random.h"
#include "platform/secret.h"

namespace roz::platform {
namespace {

// Advanced in every child a fork makes: a generator that sees another value
// than at its last refill drops its buffer.
std::atomic<std::uint64_t> g_fork_generation{0};

// Registers the handler that advances the generation, once per process;
// registration allocates, so it can fail, and is tried again next time.
std::expected<void, PlatformError> watch_forks() {
  static std::atomic<bool> registered{false};
  static std::mutex mu;
  if (registered.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu);
  if (registered.load(std::memory_order_relaxed)) return {};
  if (const int rc =
          pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
      rc != 0) {
    return std::unexpected(PlatformError::from_errno("pthread_atfork", rc));
  }
  registered.store(true, std::memory_order_release);
  return {};
}

// A CTR-DRBG seeded from the secure generator, or the reason there is none.
std::expected<EVP_RAND_CTX*, PlatformError> instantiate() {
  EVP_RAND* rand = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  if (rand == nullptr) return std::unexpected(random_generator_failure("EVP_RAND_fetch"));
  EVP_RAND_CTX* ctx = EVP_RAND_CTX_new(rand, RAND_get0_primary(nullptr));
  EVP_RAND_free(rand);
  if (ctx == nullptr) return std::unexpected(random_generator_failure("EVP_RAND_CTX_new"));
  char cipher[] = "AES-256-CTR";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_RAND_instantiate(ctx, 256, 0, nullptr, 0, params) != 1) {
    PlatformError failure = random_generator_failure("EVP_RAND_instantiate");
    EVP_RAND_CTX_free(ctx);
    return std::unexpected(std::move(failure));
  }
  return ctx;
}

}  // namespace

Drbg::~Drbg() {
  secure_wipe(buffer_.data(), buffer_.size());
  EVP_RAND_CTX_free(ctx_);
}

std::expected<void, PlatformError> Drbg::refill() {
  if (auto watched = watch_forks(); !watched) return watched;
  if (ctx_ == nullptr) {
    auto made = instantiate();
    if (!made) return std::unexpected(std::move(made.error()));
    ctx_ = *made;
  }
  // A test's armed fault refuses as an exhausted heap would.
  if (fault_fails(kRandomGeneratorFaultSite) ||
      EVP_RAND_generate(ctx_, buffer_.data(), buffer_.size(), 256, 0, nullptr, 0) != 1) {
    return std::unexpected(random_generator_failure("EVP_RAND_generate"));
  }
  used_ = 0;
  fork_generation_ = g_fork_generation.load(std::memory_order_relaxed);
  return {};
}

std::expected<void, PlatformError> Drbg::generate(std::span<std::uint8_t> out) {
  if (g_fork_generation.load(std::memory_order_relaxed) != fork_generation_) used_ = buffer_.size();
  while (!out.empty()) {
    if (used_ == buffer_.size()) {
      if (auto filled = refill(); !filled) return filled;
    }
    const std::size_t n = std::min(out.size(), buffer_.size() - used_);
    std::copy_n(buffer_.data() + used_, n, out.data());
    used_ += n;
    out = out.subspan(n);
  }
  return {};
}

}  // namespace roz::platform
