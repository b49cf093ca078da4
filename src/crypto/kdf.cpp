#include "crypto/kdf.h"

#include <limits>
#include <optional>
#include <string>

#include "platform/argon2.h"
#include "platform/pbkdf2.h"
#include "platform/random.h"
#include "platform/system_memory.h"

namespace roz::crypto {

std::array<std::uint8_t, 16> random16() { return platform::random_array<16>(); }

namespace kdf {
namespace {

std::unexpected<io::StorageError> refuse(io::IoErrorKind kind, std::string text) {
  return std::unexpected(io::StorageError::io(kind, std::move(text)));
}

std::unexpected<io::StorageError> invalid(std::string text) {
  return refuse(io::IoErrorKind::InvalidInput, std::move(text));
}

std::string limit_text(const char* what, std::uint32_t value, const char* bound, std::uint32_t limit) {
  return std::string(what) + std::to_string(value) + " (" + bound + " " + std::to_string(limit) + ")";
}

std::optional<std::string> pbkdf2_problem(std::uint32_t iterations) {
  if (iterations < kPbkdf2MinIterations) {
    return limit_text("PBKDF2 iterations too low: ", iterations, "minimum", kPbkdf2MinIterations);
  }
  if (iterations > kPbkdf2MaxIterations) {
    return limit_text("PBKDF2 iterations too high: ", iterations, "maximum", kPbkdf2MaxIterations);
  }
  return std::nullopt;
}

std::optional<std::string> argon2_problem(std::uint32_t memory_kib, std::uint32_t time_cost,
                                          std::uint32_t parallelism) {
  if (time_cost > kArgon2MaxTimeCost) {
    return limit_text("Argon2 time cost too high: ", time_cost, "maximum", kArgon2MaxTimeCost);
  }
  if (parallelism > kArgon2MaxParallelism) {
    return limit_text("Argon2 parallelism too high: ", parallelism, "maximum", kArgon2MaxParallelism);
  }
  if (memory_kib < 8 || static_cast<std::uint64_t>(memory_kib) < 8 * static_cast<std::uint64_t>(parallelism)) {
    return "memory cost is too small";
  }
  if (time_cost == 0) return "time cost is too small";
  if (parallelism == 0) return "not enough threads";
  return std::nullopt;
}

}  // namespace

std::uint64_t argon2_memory_bytes(std::uint32_t memory_kib, std::uint32_t parallelism) {
  if (parallelism == 0) return 0;
  const std::uint64_t lanes4 = 4 * static_cast<std::uint64_t>(parallelism);
  const std::uint64_t blocks = lanes4 * (memory_kib / lanes4);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, std::uint64_t{1024}, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

std::optional<std::string> parameter_problem(std::uint8_t kdf_id, const KdfParams& params) {
  if (kdf_id == kPbkdf2) return pbkdf2_problem(params.memory_kib_or_iterations);
  return argon2_problem(params.memory_kib_or_iterations, params.time_cost, params.parallelism);
}

std::optional<std::string> stored_parameter_problem(std::uint8_t kdf_id, const KdfParams& params) {
  if (kdf_id != kPbkdf2 && params.memory_kib_or_iterations > kArgon2MaxStoredMemoryKib) {
    return limit_text("Argon2 memory cost too high: ", params.memory_kib_or_iterations, "maximum",
                      kArgon2MaxStoredMemoryKib);
  }
  return parameter_problem(kdf_id, params);
}

KekResult pbkdf2_hmac_sha256(std::span<const std::uint8_t> passphrase, SaltView salt, std::uint32_t iterations) {
  if (auto problem = pbkdf2_problem(iterations)) return invalid(std::move(*problem));
  SecretKey kek;
  platform::pbkdf2_hmac_sha256(passphrase, salt, iterations, kek.mutable_bytes());
  return kek;
}

KekResult argon2id(std::span<const std::uint8_t> passphrase, SaltView salt, std::uint32_t memory_kib,
                   std::uint32_t time_cost, std::uint32_t parallelism) {
  if (auto problem = argon2_problem(memory_kib, time_cost, parallelism)) return invalid(std::move(*problem));
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::uint64_t needed = argon2_memory_bytes(memory_kib, parallelism);
  if (const auto physical = platform::physical_memory_bytes(); physical && needed > *physical) {
    return refuse(io::IoErrorKind::OutOfMemory, "Argon2 memory cost of " + std::to_string(needed / kMiB) +
                                                    " MiB exceeds this machine's " + std::to_string(*physical / kMiB) +
                                                    " MiB of physical memory");
  }
  SecretKey kek;
  auto done = platform::argon2id(passphrase, salt, {memory_kib, time_cost, parallelism}, kek.mutable_bytes());
  if (done) return kek;
  const platform::PlatformError& e = done.error();
  if (e.kind == platform::ErrorKind::OutOfMemory) {
    return std::unexpected(io::StorageError::out_of_memory("for the passphrase's Argon2 memory of " +
                                                           std::to_string(needed / kMiB) + " MiB"));
  }
  if (e.text == "password is too long") return invalid(e.text);
  return refuse(io::IoErrorKind::Other, e.message());
}

KekResult derive_kek(std::uint8_t kdf_id, std::span<const std::uint8_t> passphrase, SaltView salt,
                     const KdfParams& params) {
  if (kdf_id == kPbkdf2) return pbkdf2_hmac_sha256(passphrase, salt, params.memory_kib_or_iterations);
  return argon2id(passphrase, salt, params.memory_kib_or_iterations, params.time_cost, params.parallelism);
}

}  // namespace kdf
}  // namespace roz::crypto
