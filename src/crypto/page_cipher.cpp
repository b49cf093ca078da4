#include "crypto/page_cipher.h"

#include <array>
#include <new>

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

// The tag's input ahead of the ciphertext: domain, page id, nonce.
std::array<std::uint8_t, 24> tag_prefix(std::uint32_t domain, PageId page, NonceView nonce) {
  std::array<std::uint8_t, 24> prefix;
  platform::store_le<std::uint32_t>(prefix, 0, domain);
  platform::store_le<std::uint32_t>(prefix, 4, page);
  std::copy(nonce.begin(), nonce.end(), prefix.begin() + 8);
  return prefix;
}

}  // namespace

PageCipher::PageCipher(KeyView data_key, KeyView mac_key, std::uint32_t page_tag_domain)
    : data_key_(data_key), prepared_(mac_key), domain_(page_tag_domain) {}

PageCipher::~PageCipher() = default;

PageCipher::Lease::~Lease() {
  std::lock_guard lock(owner_.pool_mu_);
  // A destructor, often on a worker thread: when the idle list cannot grow,
  // the workspace is dropped (push_back leaves w_ owning it) instead of the
  // allocation failure ending the process.
  try {
    owner_.idle_.push_back(std::move(w_));
  } catch (const std::bad_alloc&) {
  }
}

PageCipher::Lease PageCipher::borrow() const {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Workspace> w = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(w));
    }
  }
  return Lease(*this, std::unique_ptr<Workspace>(new Workspace{platform::Aes256Ctr(data_key_.bytes()), prepared_}));
}

void PageCipher::tag_into(Workspace& w, PageId page, NonceView nonce, CiphertextView ciphertext,
                          platform::Sha256Digest& out) const {
  w.mac.restart();
  w.mac.update(tag_prefix(domain_, page, nonce));
  w.mac.update(ciphertext);
  out = w.mac.finalize();
}

void PageCipher::seal(Workspace& w, PageId page, BodyView body, MutableFrame frame) const {
  const NonceView nonce = frame.first<io::kFrameNonceSize>();
  const MutableBody cipher = frame.subspan<kCipherOffset, io::kPageBodySize>();
  w.aes.apply(nonce, body, cipher);
  platform::Sha256Digest tag;
  tag_into(w, page, nonce, cipher, tag);
  std::copy(tag.begin(), tag.end(), frame.begin() + kTagOffset);
}

void PageCipher::encrypt_page(PageId page, BodyView body, MutableFrame frame) const {
  platform::random_bytes(frame.first<io::kFrameNonceSize>());
  seal(*borrow(), page, body, frame);
}

void PageCipher::seal_page(PageId page, BodyView body, MutableFrame frame) const { seal(*borrow(), page, body, frame); }

void PageCipher::seal_two_pages(PageId page_a, BodyView body_a, MutableFrame frame_a, PageId page_b, BodyView body_b,
                                MutableFrame frame_b) const {
  const Lease w = borrow();
  const NonceView nonce_a = frame_a.first<io::kFrameNonceSize>();
  const NonceView nonce_b = frame_b.first<io::kFrameNonceSize>();
  const MutableBody cipher_a = frame_a.subspan<kCipherOffset, io::kPageBodySize>();
  const MutableBody cipher_b = frame_b.subspan<kCipherOffset, io::kPageBodySize>();
  w->aes.apply(nonce_a, body_a, cipher_a);
  w->aes.apply(nonce_b, body_b, cipher_b);
  // The messages tag_into hashes, each as its prefix and its ciphertext.
  const auto prefix_a = tag_prefix(domain_, page_a, nonce_a);
  const auto prefix_b = tag_prefix(domain_, page_b, nonce_b);
  const auto tags = w->mac.tag_two({prefix_a, cipher_a}, {prefix_b, cipher_b});
  std::copy(tags[0].begin(), tags[0].end(), frame_a.begin() + kTagOffset);
  std::copy(tags[1].begin(), tags[1].end(), frame_b.begin() + kTagOffset);
}

std::expected<void, io::StorageError> PageCipher::decrypt_page(PageId page, FrameView frame, MutableBody body) const {
  const NonceView nonce = frame.first<io::kFrameNonceSize>();
  const CiphertextView cipher = frame.subspan<kCipherOffset, io::kPageBodySize>();
  const Lease w = borrow();
  platform::Sha256Digest tag;
  tag_into(*w, page, nonce, cipher, tag);
  if (!ct_eq32(tag, frame.subspan<kTagOffset, io::kFrameTagSize>())) {
    return std::unexpected(io::StorageError::PageTampered{page});
  }
  w->aes.apply(nonce, cipher, body);
  return {};
}

platform::Sha256Digest PageCipher::page_tag(PageId page, NonceView nonce, CiphertextView ciphertext) const {
  platform::Sha256Digest tag;
  tag_into(*borrow(), page, nonce, ciphertext, tag);
  return tag;
}

namespace page_cipher {
void encrypt_page_into(KeyView data_key, KeyView mac_key, PageId page, std::uint32_t page_tag_domain, BodyView body,
                       MutableFrame frame) {
  PageCipher(data_key, mac_key, page_tag_domain).encrypt_page(page, body, frame);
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
