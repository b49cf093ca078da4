#include "platform/hkdf.h"

#include <algorithm>
#include <array>

#include "platform/fatal.h"
#include "platform/hmac_sha256.h"
#include "platform/secret.h"

namespace roz::platform {

Sha256Digest hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  if (!salt.empty()) return hmac_sha256(salt, ikm);
  // The default salt is public and the same for every call: its keyed
  // state is computed once.
  static constexpr std::array<std::uint8_t, kSha256Len> kZeroSalt{};
  static const HmacSha256 zero_salt(kZeroSalt);
  HmacSha256 mac = zero_salt;
  return mac.update(ikm).finalize();
}

void hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) {
  check(!out.empty() && out.size() <= kHkdfMaxOutput, "hkdf_sha256: output length out of range");
  const HmacSha256 keyed(prk);
  Sha256Digest block{};
  for (std::size_t at = 0, counter = 1; at < out.size(); at += kSha256Len, ++counter) {
    HmacSha256 mac = keyed;
    if (at > 0) mac.update(block);
    mac.update(info);
    const std::array<std::uint8_t, 1> index{static_cast<std::uint8_t>(counter)};
    mac.update(index);
    block = mac.finalize();
    std::copy_n(block.begin(), std::min(kSha256Len, out.size() - at), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  secure_wipe(block.data(), block.size());
}

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  Sha256Digest prk = hkdf_sha256_extract(salt, ikm);
  hkdf_sha256_expand(prk, info, out);
  secure_wipe(prk.data(), prk.size());
}

}  // namespace roz::platform
