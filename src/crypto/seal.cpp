#include "crypto/seal.h"

#include <array>

#include "crypto/page_cipher.h"
#include "io/labels.h"
#include "platform/aes_ctr.h"
#include "platform/bytes.h"
#include "platform/hmac_sha256.h"
#include "platform/random.h"

namespace roz::crypto {
namespace {

constexpr std::size_t kNonce = 16;
constexpr std::size_t kTag = 32;

platform::Sha256Digest blob_tag(const RegionSealKeys& keys, std::uint64_t context, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> ciphertext) {
  std::array<std::uint8_t, 8> ctx;
  platform::store_le<std::uint64_t>(ctx, 0, context);
  platform::HmacSha256 mac(keys.mac_key.bytes());
  mac.update(ctx);
  mac.update(nonce);
  mac.update(ciphertext);
  return mac.finalize();
}

}  // namespace

RegionSealKeys RegionSealKeys::derive(KeyView content_key) {
  return {derive_subkey(content_key, io::labels::kSealEncryptionKey),
          derive_subkey(content_key, io::labels::kSealMacKey)};
}

void RegionSealKeys::zeroize() {
  encryption_key.wipe();
  mac_key.wipe();
}

namespace seal {

std::vector<std::uint8_t> seal(const RegionSealKeys& keys, std::uint64_t context,
                               std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> blob(plaintext.size() + kSealOverhead);
  const std::span<std::uint8_t> out(blob);
  platform::random_bytes(out.first(kNonce));
  const auto nonce = std::span<const std::uint8_t, kNonce>(blob.data(), kNonce);
  const auto cipher = out.subspan(kNonce, plaintext.size());
  platform::aes256_ctr(keys.encryption_key.bytes(), nonce, plaintext, cipher);
  const auto tag = blob_tag(keys, context, nonce, cipher);
  std::copy(tag.begin(), tag.end(), blob.end() - kTag);
  return blob;
}

std::expected<platform::SecretBuffer, io::StorageError> open(const RegionSealKeys& keys, std::uint64_t context,
                                                             std::span<const std::uint8_t> blob) {
  if (blob.size() < kSealOverhead) return std::unexpected(io::StorageError::RegionSealTampered{});
  const auto nonce = blob.first<kNonce>();
  const auto cipher = blob.subspan(kNonce, blob.size() - kSealOverhead);
  const auto tag = blob_tag(keys, context, nonce, cipher);
  if (!ct_eq32(tag, blob.last<kTag>())) return std::unexpected(io::StorageError::RegionSealTampered{});
  platform::SecretBuffer plain(cipher.size());
  platform::aes256_ctr(keys.encryption_key.bytes(), nonce, cipher, plain);
  return plain;
}

}  // namespace seal

platform::Sha256Digest hmac_sha256(KeyView key, std::span<const std::uint8_t> message) {
  return platform::hmac_sha256(key, message);
}

bool hmac_sha256_verify(KeyView key, std::span<const std::uint8_t> message, std::span<const std::uint8_t, 32> expected) {
  return ct_eq32(hmac_sha256(key, message), expected);
}

void wipe32(std::span<std::uint8_t, 32> key) { platform::secure_wipe(key); }

}  // namespace roz::crypto
