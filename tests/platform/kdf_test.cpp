#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/argon2.h"
#include "platform/hkdf.h"
#include "platform/pbkdf2.h"
#include "support/hex.h"

namespace roz::platform {
namespace {

using test::as_bytes;
using test::from_hex;
using test::to_hex;

std::vector<std::uint8_t> range_bytes(int from, int to) {
  std::vector<std::uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// RFC 5869 test cases 1 to 3 (case 3: no salt, no info).
TEST(HkdfSha256, Rfc5869Vectors) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::string_view prk, okm;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), range_bytes(0, 13), range_bytes(0xf0, 0xfa),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<std::uint8_t>(22, 0x0b), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<std::uint8_t> okm(c.okm.size() / 2);
    hkdf_sha256(c.ikm, c.salt, c.info, okm);
    EXPECT_EQ(to_hex(okm), c.okm) << "case " << i + 1;
    const auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk), c.prk) << "case " << i + 1;
    std::vector<std::uint8_t> expanded(okm.size());
    hkdf_sha256_expand(prk, c.info, expanded);
    EXPECT_EQ(expanded, okm) << "case " << i + 1;
  }
  // An explicit salt of 32 zero bytes is the same as no salt.
  std::vector<std::uint8_t> a(32), b(32);
  hkdf_sha256(std::vector<std::uint8_t>(22, 0x0b), {}, as_bytes("label"), a);
  hkdf_sha256(std::vector<std::uint8_t>(22, 0x0b), std::vector<std::uint8_t>(32, 0), as_bytes("label"), b);
  EXPECT_EQ(a, b);
}

// RFC 7914 section 11.
TEST(Pbkdf2HmacSha256, Rfc7914Vectors) {
  std::vector<std::uint8_t> out(64);
  pbkdf2_hmac_sha256(as_bytes("passwd"), as_bytes("salt"), 1, out);
  EXPECT_EQ(to_hex(out),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845"
            "b1e30bd509112041d3a19783");
  pbkdf2_hmac_sha256(as_bytes("Password"), as_bytes("NaCl"), 80000, out);
  EXPECT_EQ(to_hex(out),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bde"
            "bba1d078478f62b397f33c8d");
}

TEST(Argon2id, Rfc9106VectorAndReferenceTool) {
  // RFC 9106 section 5.3: with a secret and associated data.
  std::vector<std::uint8_t> out(32);
  ASSERT_TRUE(argon2id(std::vector<std::uint8_t>(32, 0x01), std::vector<std::uint8_t>(16, 0x02), {32, 3, 4}, out,
                       std::vector<std::uint8_t>(8, 0x03), std::vector<std::uint8_t>(12, 0x04)));
  EXPECT_EQ(to_hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  // Outputs of the `argon2` command line tool (-id -l 32 -r).
  struct Case {
    std::string_view password, salt;
    Argon2idParams params;
    std::string_view tag;
  };
  const Case cases[] = {
      {"password", "somesalt", {64, 2, 2}, "94387415dfb84ed1977465a1e8626073adf42bd4eeae1faa1dd4e23a1ff6859f"},
      {"correct horse", "0123456789abcdef", {256, 3, 4},
       "51211ec791a404f8bc89576f7326f09ac81c0651ff478db0bd7ce51ddfb7201d"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(argon2id(as_bytes(c.password), as_bytes(c.salt), c.params, out));
    EXPECT_EQ(to_hex(out), c.tag) << c.password;
  }
}

TEST(Argon2id, RefusedParametersZeroTheOutput) {
  struct Case {
    Argon2idParams params;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{7, 1, 1}, ErrorKind::InvalidInput},
      {{64, 0, 1}, ErrorKind::InvalidInput},
      {{64, 1, 0}, ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(32, 0xee);
    const auto r = argon2id(as_bytes("pw"), as_bytes("saltsaltsaltsalt"), c.params, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_FALSE(r.error().message().empty());
    EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0));
  }
}

}  // namespace
}  // namespace roz::platform
