#include "crypto/kdf.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/system_memory.h"
#include "support/hex.h"

namespace roz::crypto {
namespace {

using test::as_bytes;

const std::array<std::uint8_t, 16> kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string refusal(const kdf::KekResult& r) {
  if (r) return "ok";
  return r.error().message();
}

io::IoErrorKind kind_of(const kdf::KekResult& r) { return r.error().get_if<io::StorageError::Io>()->error.kind(); }

TEST(Kdf, Pbkdf2IterationLimits) {
  const auto pw = as_bytes("passphrase");
  const auto low = kdf::pbkdf2_hmac_sha256(pw, kSalt, 599999);
  EXPECT_EQ(refusal(low), "I/O error: PBKDF2 iterations too low: 599999 (minimum 600000)");
  EXPECT_EQ(kind_of(low), io::IoErrorKind::InvalidInput);
  EXPECT_EQ(refusal(kdf::pbkdf2_hmac_sha256(pw, kSalt, 10000001)),
            "I/O error: PBKDF2 iterations too high: 10000001 (maximum 10000000)");
  EXPECT_EQ(refusal(kdf::pbkdf2_hmac_sha256(pw, kSalt, 0)),
            "I/O error: PBKDF2 iterations too low: 0 (minimum 600000)");
  // The lower bound itself is accepted, and derive_kek dispatches id 1 here.
  const auto at_min = kdf::pbkdf2_hmac_sha256(pw, kSalt, 600000);
  ASSERT_TRUE(at_min);
  const auto dispatched = kdf::derive_kek(kdf::kPbkdf2, pw, kSalt, {600000, 0, 0});
  ASSERT_TRUE(dispatched);
  EXPECT_EQ(test::to_hex(at_min->bytes()), test::to_hex(dispatched->bytes()));
}

// The Argon2id checks in their order: the first failing one is reported.
TEST(Kdf, Argon2idParameterChecksInOrder) {
  struct Case {
    std::uint32_t memory, time, parallelism;
    std::string message;
  };
  const Case cases[] = {
      {64, 17, 1, "Argon2 time cost too high: 17 (maximum 16)"},
      {64, 17, 16777216, "Argon2 time cost too high: 17 (maximum 16)"},
      {64, 1, 16777216, "Argon2 parallelism too high: 16777216 (maximum 16777215)"},
      {31, 1, 4, "memory cost is too small"},
      {7, 0, 0, "memory cost is too small"},
      {64, 0, 1, "time cost is too small"},
      {8, 1, 0, "not enough threads"},
      {32, 16, 4, "ok"},
      {8, 1, 1, "ok"},
  };
  for (const auto& c : cases) {
    const auto r = kdf::argon2id(as_bytes("pw"), kSalt, c.memory, c.time, c.parallelism);
    const std::string expected = c.message == "ok" ? "ok" : "I/O error: " + c.message;
    EXPECT_EQ(refusal(r), expected) << c.memory << "/" << c.time << "/" << c.parallelism;
    if (!r) {
      EXPECT_EQ(kind_of(r), io::IoErrorKind::InvalidInput);
    }
  }
}

TEST(Kdf, Argon2idMemoryIsRoundedAndCheckedAgainstThisMachine) {
  EXPECT_EQ(kdf::argon2_memory_bytes(65537, 4), 64u * 1024 * 1024);
  EXPECT_EQ(kdf::argon2_memory_bytes(19456, 1), 19u * 1024 * 1024);
  const auto physical = platform::physical_memory_bytes();
  ASSERT_TRUE(physical);
  // 4 TiB: refused at once, without allocating.
  const auto r = kdf::argon2id(as_bytes("pw"), kSalt, 0xFFFFFFFF, 1, 1);
  const std::uint64_t needed = kdf::argon2_memory_bytes(0xFFFFFFFF, 1);
  ASSERT_GT(needed, *physical);
  EXPECT_EQ(refusal(r), "I/O error: Argon2 memory cost of " + std::to_string(needed >> 20) +
                            " MiB exceeds this machine's " + std::to_string(*physical >> 20) + " MiB of physical memory");
  EXPECT_EQ(kind_of(r), io::IoErrorKind::OutOfMemory);
}

TEST(Kdf, Argon2idIsDeterministicPerSalt) {
  const auto a = kdf::derive_kek(kdf::kArgon2id, as_bytes("pw"), kSalt, {64, 2, 2});
  const auto b = kdf::argon2id(as_bytes("pw"), kSalt, 64, 2, 2);
  auto salt2 = kSalt;
  salt2[0] ^= 1;
  const auto c = kdf::argon2id(as_bytes("pw"), salt2, 64, 2, 2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(test::to_hex(a->bytes()), test::to_hex(b->bytes()));
  EXPECT_NE(test::to_hex(a->bytes()), test::to_hex(c->bytes()));
}

}  // namespace
}  // namespace roz::crypto
