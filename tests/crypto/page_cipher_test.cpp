#include "crypto/page_cipher.h"

#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aes_ctr.h"
#include "support/hex.h"
#include "support/seed.h"

namespace roz::crypto {
namespace {

using io::kFrameSize;
using io::kPageBodySize;
using test::to_hex;

using Body = std::array<std::uint8_t, kPageBodySize>;
using Frame = std::array<std::uint8_t, kFrameSize>;

Body sample_body() {
  Body b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

class PageCipherTest : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> data_key_ = test::counting_bytes(0);
  std::array<std::uint8_t, 32> mac_key_ = test::counting_bytes(32);
  PageCipher cipher_{data_key_, mac_key_, 1};
};

TEST_F(PageCipherTest, FreshNonceEveryTimeAndBothFramesOpen) {
  const Body body = sample_body();
  Frame a, b;
  cipher_.encrypt_page(7, body, a);
  cipher_.encrypt_page(7, body, b);
  EXPECT_NE(a, b);
  for (const Frame* f : {&a, &b}) {
    Body out{};
    ASSERT_TRUE(cipher_.decrypt_page(7, *f, out));
    EXPECT_EQ(out, body);
  }
  // The stateless form makes frames the cipher accepts.
  Frame c;
  page_cipher::encrypt_page_into(data_key_, mac_key_, 7, 1, body, c);
  Body out{};
  ASSERT_TRUE(cipher_.decrypt_page(7, c, out));
  EXPECT_EQ(out, body);
}

// Any flipped bit, another position, another domain or MAC key: refused
// with PageTampered for the page asked for, and the output is not touched.
TEST_F(PageCipherTest, TamperingIsRefusedBeforeDecryption) {
  const Body body = sample_body();
  Frame frame;
  cipher_.encrypt_page(7, body, frame);
  Body untouched;
  untouched.fill(0x5c);

  auto expect_tampered = [&](const PageCipher& c, PageId page, const Frame& f, const std::string& what) {
    Body out = untouched;
    const auto r = c.decrypt_page(page, f, out);
    ASSERT_FALSE(r) << what;
    ASSERT_TRUE(r.error().is<io::StorageError::PageTampered>()) << what;
    EXPECT_EQ(r.error().get_if<io::StorageError::PageTampered>()->page, page) << what;
    EXPECT_EQ(out, untouched) << what;
  };

  // Every bit of nonce and tag, and a spread of the ciphertext.
  for (std::size_t bit = 0; bit < kFrameSize * 8; bit += (bit / 8 >= 16 && bit / 8 < 8176) ? 61 : 1) {
    Frame f = frame;
    f[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    expect_tampered(cipher_, 7, f, "bit " + std::to_string(bit));
  }
  expect_tampered(cipher_, 8, frame, "page 7 read as page 8");
  expect_tampered(PageCipher(data_key_, mac_key_, 2), 7, frame, "other domain");
  expect_tampered(PageCipher(data_key_, test::counting_bytes(33), 1), 7, frame, "other mac key");
}

// The whole nonce is the counter: a frame whose nonce carries through its
// low eight bytes, or wraps from all 0xFF to zero, decrypts to the body.
TEST_F(PageCipherTest, NonceCarryCasesDecrypt) {
  const Body body = sample_body();
  for (std::string_view hex : {"0000000000000001ffffffffffffffff", "ffffffffffffffffffffffffffffffff"}) {
    const auto nonce_bytes = test::from_hex(hex);
    std::array<std::uint8_t, 16> nonce;
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    Frame frame;
    std::copy(nonce.begin(), nonce.end(), frame.begin());
    auto cipher_part = std::span(frame).subspan<16, kPageBodySize>();
    platform::aes256_ctr(data_key_, nonce, body, cipher_part);
    const auto tag = cipher_.page_tag(3, nonce, cipher_part);
    std::copy(tag.begin(), tag.end(), frame.begin() + 8176);
    Body out{};
    ASSERT_TRUE(cipher_.decrypt_page(3, frame, out)) << hex;
    EXPECT_EQ(out, body) << hex;
  }
}

// The tag's input order and the key check value, against values computed
// independently (Python's hmac).
TEST_F(PageCipherTest, TagAndKeyCheckValueMatchTheFormat) {
  const std::array<std::uint8_t, 16> nonce{};
  const Body zeros{};
  EXPECT_EQ(to_hex(cipher_.page_tag(7, nonce, zeros)),
            "3fa82d48f8913b6628c4ea0a9aed08839e7d9f4f768b142143d369160ef841f2");
  EXPECT_EQ(to_hex(keys::key_check_value(mac_key_, data_key_)),
            "a27b86e7a70a029cba778d6f738d952696d6d8361b95103dd84ae9df6af063af");
  EXPECT_NE(keys::key_check_value(data_key_, mac_key_), keys::key_check_value(mac_key_, data_key_));
}

// Pages sealed two at a time give the frames each sealed alone gives, and
// they open; nonces include the carry cases.
TEST_F(PageCipherTest, PagesSealedInPairsEqualPagesSealedAlone) {
  std::mt19937_64 rng(test::storage_seed("PageCipherTest.PagesSealedInPairsEqualPagesSealedAlone"));
  for (int round = 0; round < test::rounds(40); ++round) {
    Body bodies[2];
    Frame paired[2];
    Frame alone[2];
    PageId ids[2];
    for (std::size_t n = 0; n < 2; ++n) {
      for (auto& x : bodies[n]) x = static_cast<std::uint8_t>(rng());
      for (std::size_t i = 0; i < io::kFrameNonceSize; ++i) {
        paired[n][i] = round % 4 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
      }
      alone[n] = paired[n];
      ids[n] = static_cast<PageId>(rng());
    }
    if (round % 3 == 0) ids[1] = ids[0];
    cipher_.seal_two_pages(ids[0], bodies[0], paired[0], ids[1], bodies[1], paired[1]);
    for (std::size_t n = 0; n < 2; ++n) {
      cipher_.seal_page(ids[n], bodies[n], alone[n]);
      ASSERT_EQ(paired[n], alone[n]) << "round " << round << ", page " << n;
      Body opened{};
      ASSERT_TRUE(cipher_.decrypt_page(ids[n], paired[n], opened));
      ASSERT_EQ(opened, bodies[n]);
    }
  }
}

TEST(DerivedKeys, DeriveFromTheMasterKeyAndZeroize) {
  const auto master = test::counting_bytes(0);
  DerivedKeys keys = DerivedKeys::derive(master);
  EXPECT_EQ(to_hex(keys.data_key.bytes()), "acd3ee248a8d4caf90ae5f17fddc55d8cd88ce4b5412a822e1c9bb24641a38b2");
  EXPECT_EQ(to_hex(keys.mac_key.bytes()), "5b0212bffce68227398779f4457e130a49f16947a7bed65f0d2eff7196a9a454");
  EXPECT_EQ(to_hex(keys.audit_key.bytes()), "7039b7cd16c34887eecec563935803bb2019e7510468647dd2582b8fb434751a");
  keys.zeroize();
  EXPECT_EQ(to_hex(keys.data_key.bytes()) + to_hex(keys.mac_key.bytes()) + to_hex(keys.audit_key.bytes()),
            std::string(192, '0'));
}

TEST(CtEq32, ComparesAllBytes) {
  const auto a = test::counting_bytes(0);
  auto b = a;
  EXPECT_TRUE(ct_eq32(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(ct_eq32(a, b));
}

}  // namespace
}  // namespace roz::crypto
