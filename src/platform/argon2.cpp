#include "platform/argon2.h"

#include <argon2.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/secret.h"

namespace roz::platform {
namespace {

constexpr std::size_t kBlockAlign = 64;

int allocate_blocks(std::uint8_t** memory, std::size_t bytes) {
  *memory = nullptr;
  const std::size_t rounded = (bytes + kBlockAlign - 1) & ~(kBlockAlign - 1);
  if (rounded < bytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  void* p = std::aligned_alloc(kBlockAlign, rounded);
  if (p == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  std::memset(p, 0, rounded);
  *memory = static_cast<std::uint8_t*>(p);
  return ARGON2_OK;
}

// libargon2 has already wiped the blocks (its clear-memory default) when it
// hands them back.
void free_blocks(std::uint8_t* memory, std::size_t) { std::free(memory); }

bool fits_u32(std::span<const std::uint8_t> s) { return s.size() <= std::numeric_limits<std::uint32_t>::max(); }

std::uint8_t* mutable_ptr(std::span<const std::uint8_t> s) {
  // libargon2 never writes through these when the wipe flags are off.
  return s.empty() ? nullptr : const_cast<std::uint8_t*>(s.data());
}

}  // namespace

std::expected<void, PlatformError> argon2id(std::span<const std::uint8_t> password,
                                            std::span<const std::uint8_t> salt, const Argon2idParams& params,
                                            std::span<std::uint8_t> out, std::span<const std::uint8_t> secret,
                                            std::span<const std::uint8_t> associated_data) {
  if (!fits_u32(password)) {
    secure_wipe(out);
    return std::unexpected(PlatformError::of_kind(ErrorKind::InvalidInput, "argon2id", "password is too long"));
  }
  if (!fits_u32(salt) || !fits_u32(secret) || !fits_u32(associated_data) || !fits_u32(out)) {
    secure_wipe(out);
    return std::unexpected(PlatformError::of_kind(ErrorKind::InvalidInput, "argon2id", "input is too long"));
  }
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = mutable_ptr(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = mutable_ptr(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = mutable_ptr(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = mutable_ptr(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.time_cost;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.parallelism;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate_blocks;
  ctx.free_cbk = free_blocks;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return {};
  secure_wipe(out);
  // Every failure but allocation is a parameter libargon2 refused.
  const ErrorKind kind = rc == ARGON2_MEMORY_ALLOCATION_ERROR ? ErrorKind::OutOfMemory : ErrorKind::InvalidInput;
  const std::string_view text = rc == ARGON2_PWD_TOO_LONG ? "password is too long" : argon2_error_message(rc);
  return std::unexpected(PlatformError::of_kind(kind, "argon2id", text));
}

}  // namespace roz::platform
