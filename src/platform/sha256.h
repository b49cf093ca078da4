// SHA-256 over OpenSSL: one-shot and incremental. A digest context that
// cannot be made is memory run out (OutOfMemory, as any allocation).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct evp_md_ctx_st;

namespace roz::platform {

inline constexpr std::size_t kSha256Len = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Len>;

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  ~Sha256();

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view text);
  // Ends the computation; the object takes no more input afterwards.
  Sha256Digest finalize();

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace roz::platform
