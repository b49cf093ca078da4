#include "platform/hmac_sha256.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "support/hex.h"
#include "support/seed.h"

namespace roz::platform {
namespace {

using test::as_bytes;
using test::from_hex;
using test::to_hex;

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // One million 'a', fed in uneven pieces, with a copy taken midway.
  const std::string chunk(997, 'a');
  Sha256 h;
  std::size_t fed = 0;
  std::optional<Sha256> midway;
  while (fed < 1000000) {
    const std::size_t n = std::min(chunk.size(), 1000000 - fed);
    h.update(std::string_view(chunk).substr(0, n));
    fed += n;
    if (!midway && fed >= 500000) midway = h;
  }
  EXPECT_EQ(to_hex(h.finalize()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  ASSERT_TRUE(midway);
  midway->update(std::string(1000000 - 500494, 'a'));
  EXPECT_EQ(to_hex(midway->finalize()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// RFC 4231 test cases 1 to 7 (case 5 compares the first 128 bits).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string_view tag;
  };
  const std::string_view large_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string_view large_data_text =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
      "be hashed before being used by the HMAC algorithm.";
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<std::uint8_t>(20, 0x0c), bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {std::vector<std::uint8_t>(131, 0xaa), bytes(large_key_text),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<std::uint8_t>(131, 0xaa), bytes(large_data_text),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)).substr(0, c.tag.size()), c.tag) << "case " << i + 1;
  }
}

// A prepared state copied per message: each copy starts from the same
// absorbed prefix and copies are independent of each other and of the
// original.
TEST(HmacSha256, CopiesOfAPreparedStateAreIndependent) {
  const std::vector<std::uint8_t> key(32, 0x42);
  HmacSha256 prepared(key);
  prepared.update(from_hex("01000000"));
  HmacSha256 a = prepared;
  HmacSha256 b = prepared;
  a.update(as_bytes("page one"));
  b.update(as_bytes("page two"));
  const auto tag_a = a.finalize();
  const auto tag_b = b.finalize();
  auto message = [](std::string_view tail) {
    std::vector<std::uint8_t> m = from_hex("01000000");
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
  };
  EXPECT_EQ(tag_a, hmac_sha256(key, message("page one")));
  EXPECT_EQ(tag_b, hmac_sha256(key, message("page two")));
  HmacSha256 c = prepared;
  EXPECT_EQ(c.finalize(), hmac_sha256(key, from_hex("01000000")));

  // A restarted state has the key and nothing else, after a finalize too.
  a.restart().update(message("page two"));
  EXPECT_EQ(a.finalize(), hmac_sha256(key, message("page two")));
  a.restart();
  EXPECT_EQ(a.finalize(), hmac_sha256(key, {}));
}


// Tags of two messages side by side against each one alone, over keys of
// every size class, heads up to past a block and bodies around the block
// boundaries where the padding takes one or two blocks; now and then the
// two messages differ in shape and take the plain way.
TEST(HmacSha256, TwoTagsSideBySideEqualEachAlone) {
  std::mt19937_64 rng(test::storage_seed("HmacSha256.TwoTagsSideBySideEqualEachAlone"));
  const auto bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  const auto length = [&]() -> std::size_t {
    switch (rng() % 4) {
      case 0: return rng() % 200;
      case 1: return 64 * (rng() % 130) + 48 + rng() % 24;  // near a padding boundary
      case 2: return 8160 + rng() % 3;
      default: return rng() % 9000;
    }
  };
  for (int round = 0; round < test::rounds(300); ++round) {
    const std::size_t key_sizes[] = {0, 1, 32, 64, 65, 200};
    const auto key = bytes(key_sizes[rng() % std::size(key_sizes)]);
    HmacSha256 mac(key);
    // What the object absorbed before does not enter.
    mac.update(bytes(rng() % 100));
    const std::size_t head = rng() % 4 == 0 ? rng() % 70 : 8 * (rng() % 4);
    const std::size_t body = length();
    const bool same_shape = rng() % 8 != 0;
    const auto head_a = bytes(head);
    const auto body_a = bytes(body);
    const auto head_b = bytes(same_shape ? head : rng() % 70);
    const auto body_b = bytes(same_shape ? body : length());
    const auto tags = mac.tag_two({head_a, body_a}, {head_b, body_b});
    const auto joined = [](const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y) {
      std::vector<std::uint8_t> m = x;
      m.insert(m.end(), y.begin(), y.end());
      return m;
    };
    ASSERT_EQ(tags[0], hmac_sha256(key, joined(head_a, body_a))) << "round " << round << ", head " << head << ", body " << body;
    ASSERT_EQ(tags[1], hmac_sha256(key, joined(head_b, body_b))) << "round " << round << ", head " << head << ", body " << body;
  }
}

}  // namespace
}  // namespace roz::platform
