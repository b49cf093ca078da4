#include "crypto/seal.h"

#include <algorithm>
#include <array>

#include "crypto/page_cipher.h"
#include "io/labels.h"
#include "platform/aes_ctr.h"
#include "platform/bytes.h"
#include "platform/constant_time.h"
#include "platform/drbg.h"
#include "platform/hkdf.h"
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

constexpr std::size_t kRandom = 6;
constexpr std::size_t kMark = 6;
constexpr std::size_t kBinding = 4;
static_assert(kRandom + kMark + kBinding == kNonce);

constexpr std::string_view kMarkLabel = "kestrix-seal-binding-v1:mark";
constexpr std::string_view kBindingLabel = "kestrix-seal-binding-v1:bind";

platform::Sha256Digest nonce_mac(const RegionSealKeys& keys, std::string_view label, std::uint64_t context,
                                 std::span<const std::uint8_t> random, std::span<const std::uint8_t> binding,
                                 bool with_binding) {
  std::array<std::uint8_t, 16> head;
  platform::store_le<std::uint64_t>(head, 0, context);
  platform::store_le<std::uint64_t>(head, 8, binding.size());
  platform::HmacSha256 mac(keys.mac_key.bytes());
  mac.update(label);
  mac.update(std::span<const std::uint8_t>(head).first(8));
  mac.update(random);
  if (with_binding) {
    mac.update(std::span<const std::uint8_t>(head).last(8));
    mac.update(binding);
  }
  return mac.finalize();
}

// Fills the mark and the binding behind the random part of `nonce`.
void bind_nonce(const RegionSealKeys& keys, std::uint64_t context, std::span<const std::uint8_t> binding,
                std::span<std::uint8_t, kNonce> nonce) {
  const auto random = std::span<const std::uint8_t>(nonce).first(kRandom);
  auto mark = nonce_mac(keys, kMarkLabel, context, random, {}, false);
  auto bound = nonce_mac(keys, kBindingLabel, context, random, binding, true);
  std::copy_n(mark.begin(), kMark, nonce.begin() + kRandom);
  std::copy_n(bound.begin(), kBinding, nonce.begin() + kRandom + kMark);
}

}  // namespace

RegionSealKeys RegionSealKeys::derive(KeyView content_key) {
  // Each key is derive_subkey(content_key, its label); HKDF's extract step
  // depends on neither label, so both expand one pseudorandom key.
  platform::Sha256Digest prk = platform::hkdf_sha256_extract({}, content_key);
  RegionSealKeys keys;
  platform::hkdf_sha256_expand(prk, io::labels::bytes(io::labels::kSealEncryptionKey),
                               keys.encryption_key.mutable_bytes());
  platform::hkdf_sha256_expand(prk, io::labels::bytes(io::labels::kSealMacKey), keys.mac_key.mutable_bytes());
  platform::secure_wipe(prk.data(), prk.size());
  return keys;
}

void RegionSealKeys::zeroize() {
  encryption_key.wipe();
  mac_key.wipe();
}

namespace seal {

namespace {

// The blob around a nonce already in its first 16 bytes.
std::vector<std::uint8_t> seal_after_nonce(std::vector<std::uint8_t> blob, const RegionSealKeys& keys,
                                           std::uint64_t context, std::span<const std::uint8_t> plaintext) {
  const std::span<std::uint8_t> out(blob);
  const auto nonce = std::span<const std::uint8_t, kNonce>(blob.data(), kNonce);
  const auto ciphertext = out.subspan(kNonce, plaintext.size());
  platform::aes256_ctr(keys.encryption_key.bytes(), nonce, plaintext, ciphertext);
  const auto tag = blob_tag(keys, context, nonce, ciphertext);
  std::copy(tag.begin(), tag.end(), blob.end() - kTag);
  return blob;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, io::StorageError> seal(const RegionSealKeys& keys, std::uint64_t context,
                                                                std::span<const std::uint8_t> plaintext,
                                                                platform::Drbg& nonces) {
  std::vector<std::uint8_t> blob(plaintext.size() + kSealOverhead);
  if (auto drawn = nonces.generate(std::span(blob).first(kNonce)); !drawn) {
    return std::unexpected(io::StorageError::io(io::IoError::from_platform(drawn.error())));
  }
  return seal_after_nonce(std::move(blob), keys, context, plaintext);
}

std::vector<std::uint8_t> seal(const RegionSealKeys& keys, std::uint64_t context,
                               std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> blob(plaintext.size() + kSealOverhead);
  platform::random_bytes(std::span(blob).first(kNonce));
  return seal_after_nonce(std::move(blob), keys, context, plaintext);
}

std::expected<std::vector<std::uint8_t>, io::StorageError> seal_bound(const RegionSealKeys& keys,
                                                                      std::uint64_t context,
                                                                      std::span<const std::uint8_t> binding,
                                                                      std::span<const std::uint8_t> plaintext,
                                                                      platform::Drbg& nonces) {
  std::vector<std::uint8_t> blob(plaintext.size() + kSealOverhead);
  if (auto drawn = nonces.generate(std::span(blob).first(kRandom)); !drawn) {
    return std::unexpected(io::StorageError::io(io::IoError::from_platform(drawn.error())));
  }
  bind_nonce(keys, context, binding, std::span<std::uint8_t, kNonce>(blob.data(), kNonce));
  return seal_after_nonce(std::move(blob), keys, context, plaintext);
}

std::vector<std::uint8_t> seal_bound(const RegionSealKeys& keys, std::uint64_t context,
                                     std::span<const std::uint8_t> binding, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> blob(plaintext.size() + kSealOverhead);
  platform::random_bytes(std::span(blob).first(kRandom));
  bind_nonce(keys, context, binding, std::span<std::uint8_t, kNonce>(blob.data(), kNonce));
  return seal_after_nonce(std::move(blob), keys, context, plaintext);
}

Binding binding_of(const RegionSealKeys& keys, std::uint64_t context, std::span<const std::uint8_t> binding,
                   std::span<const std::uint8_t> blob) {
  if (blob.size() < kSealOverhead) return Binding::Unbound;
  std::array<std::uint8_t, kNonce> expected;
  std::copy_n(blob.begin(), kNonce, expected.begin());
  bind_nonce(keys, context, binding, expected);
  const auto part = [](std::span<const std::uint8_t> nonce, std::size_t at, std::size_t n) {
    return nonce.subspan(at, n);
  };
  const auto stored = blob.first(kNonce);
  if (!platform::constant_time_equal(part(expected, kRandom, kMark), part(stored, kRandom, kMark))) {
    return Binding::Unbound;
  }
  return platform::constant_time_equal(part(expected, kRandom + kMark, kBinding), part(stored, kRandom + kMark, kBinding))
             ? Binding::Matches
             : Binding::Differs;
}

std::expected<void, io::StorageError> open_into(const RegionSealKeys& keys, std::uint64_t context,
                                                std::span<const std::uint8_t> blob, platform::SecretBuffer& plain) {
  plain.clear();
  if (blob.size() < kSealOverhead) return std::unexpected(io::StorageError::RegionSealTampered{});
  const auto nonce = blob.first<kNonce>();
  const auto ciphertext = blob.subspan(kNonce, blob.size() - kSealOverhead);
  const auto tag = blob_tag(keys, context, nonce, ciphertext);
  if (!ct_eq32(tag, blob.last<kTag>())) return std::unexpected(io::StorageError::RegionSealTampered{});
  plain.resize(ciphertext.size());
  platform::aes256_ctr(keys.encryption_key.bytes(), nonce, ciphertext, plain);
  return {};
}

std::expected<platform::SecretBuffer, io::StorageError> open(const RegionSealKeys& keys, std::uint64_t context,
                                                             std::span<const std::uint8_t> blob) {
  platform::SecretBuffer plain;
  if (auto opened = open_into(keys, context, blob, plain); !opened) return std::unexpected(opened.error());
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
