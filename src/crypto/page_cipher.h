// PageCipher: turns an 8160-byte page body into the 8208-byte frame stored
// in the file (encrypt-then-MAC) and back.
//
// Frame: a fresh 16-byte random nonce, the body under AES-256-CTR with
// data_key (the nonce is the initial counter block, the whole block one
// 128-bit big-endian counter), then the full HMAC-SHA256 tag under mac_key
// over page_tag_domain (u32 LE), page id (u32 LE), nonce and ciphertext.
// Binding the page id makes a frame copied to another position fail;
// binding the domain makes frames of another database fail. The tag is
// checked in constant time before a single byte is decrypted.
//
// A PageCipher is shared by every thread of the database and never changes
// what it computes. Its key schedules are prepared once: a call borrows a
// workspace (an AES context keyed with data_key, an HMAC context keyed with
// mac_key) from a small pool, restarts it and gives it back, so no page
// pays for a key schedule or an allocation; the pool grows to the number
// of threads that encrypt or decrypt at once, and its contexts are cleansed
// when the cipher goes. A whole number of AES blocks leaves no keystream
// buffered between pages. Nonces come from the secure random generator, or,
// in seal_page, from the caller's generator (the commit's Drbg).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "crypto/subkeys.h"
#include "io/frame.h"
#include "io/ids.h"
#include "io/storage_error.h"
#include "platform/aes_ctr.h"
#include "platform/hmac_sha256.h"

namespace roz::crypto {

using io::PageId;
using BodyView = std::span<const std::uint8_t, io::kPageBodySize>;
using FrameView = std::span<const std::uint8_t, io::kFrameSize>;
using MutableBody = std::span<std::uint8_t, io::kPageBodySize>;
using MutableFrame = std::span<std::uint8_t, io::kFrameSize>;
using NonceView = std::span<const std::uint8_t, io::kFrameNonceSize>;
using CiphertextView = BodyView;

class PageCipher {
 public:
  PageCipher(KeyView data_key, KeyView mac_key, std::uint32_t page_tag_domain);
  ~PageCipher();
  PageCipher(const PageCipher&) = delete;
  PageCipher& operator=(const PageCipher&) = delete;

  void encrypt_page(PageId page, BodyView body, MutableFrame frame) const;
  // The nonce already in the frame's first 16 bytes, drawn there by the
  // caller from its generator (one fresh draw per frame, never reused), so
  // that one thread draws a batch's nonces in order and several threads
  // seal its pages.
  void seal_page(PageId page, BodyView body, MutableFrame frame) const;
  // Two pages sealed as seal_page seals each, their tags computed side by
  // side (HmacSha256::tag_two): the frames are the same, the time less.
  void seal_two_pages(PageId page_a, BodyView body_a, MutableFrame frame_a, PageId page_b, BodyView body_b,
                      MutableFrame frame_b) const;
  // PageTampered (carrying `page`) when the tag does not match; `body` is
  // then left as it was.
  std::expected<void, io::StorageError> decrypt_page(PageId page, FrameView frame, MutableBody body) const;
  platform::Sha256Digest page_tag(PageId page, NonceView nonce, CiphertextView ciphertext) const;
  std::uint32_t page_tag_domain() const { return domain_; }

 private:
  struct Workspace {
    platform::Aes256Ctr aes;
    platform::HmacSha256 mac;
  };
  // A borrowed workspace, given back when the lease ends.
  class Lease {
   public:
    Lease(const PageCipher& owner, std::unique_ptr<Workspace> w) : owner_(owner), w_(std::move(w)) {}
    Lease(const Lease&) = delete;
    ~Lease();
    Workspace& operator*() const { return *w_; }
    Workspace* operator->() const { return w_.get(); }

   private:
    const PageCipher& owner_;
    std::unique_ptr<Workspace> w_;
  };

  Lease borrow() const;
  void seal(Workspace& w, PageId page, BodyView body, MutableFrame frame) const;
  // The tag, into `out`, from a restarted workspace.
  void tag_into(Workspace& w, PageId page, NonceView nonce, CiphertextView ciphertext,
                platform::Sha256Digest& out) const;

  SecretKey data_key_;
  platform::HmacSha256 prepared_;
  std::uint32_t domain_;
  mutable std::mutex pool_mu_;
  mutable std::vector<std::unique_ptr<Workspace>> idle_;
};

namespace page_cipher {
// The stateless form, for callers holding raw keys: identical frames to
// PageCipher::encrypt_page for identical inputs and nonces.
void encrypt_page_into(KeyView data_key, KeyView mac_key, PageId page, std::uint32_t page_tag_domain, BodyView body,
                       MutableFrame frame);
}  // namespace page_cipher

namespace keys {
// HMAC-SHA256(mac_key, data_key): tells a wrong master key at open.
platform::Sha256Digest key_check_value(KeyView mac_key, KeyView data_key);
}  // namespace keys

// Constant-time equality of two 32-byte values.
bool ct_eq32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

}  // namespace roz::crypto
