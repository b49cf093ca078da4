#include "crypto/page_cipher.h"

#include <array>

#include "page/page.h"
#include "platform/aes_ctr.h"
#include "platform/bytes.h"
#include "platform/constant_time.h"
#include "platform/random.h"

namespace roz::crypto {
namespace {

static_assert(io::kPageBodySize == page::kPageSize);

constexpr std::size_t kCipherOffset = io::kFrameNonceSize;
constexpr std::size_t kTagOffset = io::kFrameNonceSize + io::kPageBodySize;

platform::HmacSha256 prepared_state(KeyView mac_key, std::uint32_t domain) {
  platform::HmacSha256 mac(mac_key);
  std::array<std::uint8_t, 4> d;
  platform::store_le<std::uint32_t>(d, 0, domain);
  mac.update(d);
  return mac;
}

platform::Sha256Digest tag_from(const platform::HmacSha256& prepared, PageId page, NonceView nonce,
                                CiphertextView ciphertext) {
  platform::HmacSha256 mac = prepared;
  std::array<std::uint8_t, 4> id;
  platform::store_le<std::uint32_t>(id, 0, page);
  mac.update(id);
  mac.update(nonce);
  mac.update(ciphertext);
  return mac.finalize();
}

void encrypt_with(KeyView data_key, const platform::HmacSha256& prepared, PageId page, BodyView body,
                  MutableFrame frame) {
  platform::random_bytes(frame.first<io::kFrameNonceSize>());
  const NonceView nonce = frame.first<io::kFrameNonceSize>();
  const MutableBody cipher = frame.subspan<kCipherOffset, io::kPageBodySize>();
  platform::aes256_ctr(data_key, nonce, body, cipher);
  const auto tag = tag_from(prepared, page, nonce, cipher);
  std::copy(tag.begin(), tag.end(), frame.begin() + kTagOffset);
}

}  // namespace

PageCipher::PageCipher(KeyView data_key, KeyView mac_key, std::uint32_t page_tag_domain)
    : data_key_(data_key), prepared_(prepared_state(mac_key, page_tag_domain)), domain_(page_tag_domain) {}

void PageCipher::encrypt_page(PageId page, BodyView body, MutableFrame frame) const {
  encrypt_with(data_key_.bytes(), prepared_, page, body, frame);
}

std::expected<void, io::StorageError> PageCipher::decrypt_page(PageId page, FrameView frame, MutableBody body) const {
  const NonceView nonce = frame.first<io::kFrameNonceSize>();
  const CiphertextView cipher = frame.subspan<kCipherOffset, io::kPageBodySize>();
  const auto tag = tag_from(prepared_, page, nonce, cipher);
  if (!ct_eq32(tag, frame.subspan<kTagOffset, io::kFrameTagSize>())) {
    return std::unexpected(io::StorageError::PageTampered{page});
  }
  platform::aes256_ctr(data_key_.bytes(), nonce, cipher, body);
  return {};
}

platform::Sha256Digest PageCipher::page_tag(PageId page, NonceView nonce, CiphertextView ciphertext) const {
  return tag_from(prepared_, page, nonce, ciphertext);
}

namespace page_cipher {
void encrypt_page_into(KeyView data_key, KeyView mac_key, PageId page, std::uint32_t page_tag_domain, BodyView body,
                       MutableFrame frame) {
  encrypt_with(data_key, prepared_state(mac_key, page_tag_domain), page, body, frame);
}
}  // namespace page_cipher

namespace keys {
platform::Sha256Digest key_check_value(KeyView mac_key, KeyView data_key) {
  return platform::hmac_sha256(mac_key, data_key);
}
}  // namespace keys

bool ct_eq32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  return platform::constant_time_equal(a, b);
}

}  // namespace roz::crypto
