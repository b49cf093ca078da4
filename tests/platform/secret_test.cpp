#include "platform/secret.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/constant_time.h"
#include "platform/random.h"

namespace roz::platform {
namespace {

TEST(SecretBytes, MovesLeaveZerosAndWipeClears) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x5a);
  SecretKey a(raw);
  SecretKey b = std::move(a);
  EXPECT_EQ(std::vector(a.bytes().begin(), a.bytes().end()), std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(std::vector(b.bytes().begin(), b.bytes().end()), std::vector<std::uint8_t>(32, 0x5a));
  SecretKey c = b.clone();
  b.wipe();
  EXPECT_EQ(std::vector(b.bytes().begin(), b.bytes().end()), std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(std::vector(c.bytes().begin(), c.bytes().end()), std::vector<std::uint8_t>(32, 0x5a));
  std::vector<std::uint8_t> buf(100, 0xff);
  secure_wipe(buf);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(100, 0));
}

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> low >> dash >> high && dash == '-') {
      inside = low <= at && at < high;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

// Keys, short passphrases and long decrypted buffers all sit on pages a
// core dump leaves out ("dd"), a key also after moving and cloning.
TEST(SecretMemory, SecretsSitOnPagesLeftOutOfCoreDumps) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x5a);
  SecretKey key(raw);
  SecretKey moved = std::move(key);
  const SecretKey cloned = moved.clone();
  SecretBuffer passphrase(20, 'p');
  SecretBuffer content(100000, 'c');
  const struct {
    const char* what;
    const void* data;
  } cases[] = {
      {"key", key.bytes().data()},         {"moved key", moved.bytes().data()},
      {"cloned key", cloned.bytes().data()}, {"passphrase", passphrase.data()},
      {"content", content.data()},
  };
  for (const auto& c : cases) {
    const std::string flags = mapping_flags(c.data);
    ASSERT_FALSE(flags.empty()) << c.what;
    EXPECT_NE(flags.find(" dd "), std::string::npos) << c.what << ":" << flags;
  }
  // Slots given back come out again zero-filled.
  { std::vector<SecretKey> used(130); for (SecretKey& k : used) k = SecretKey(raw); }
  std::vector<SecretKey> more(130);
  for (const SecretKey& k : more) {
    EXPECT_EQ(std::vector(k.bytes().begin(), k.bytes().end()), std::vector<std::uint8_t>(32, 0));
  }
}

// Buffers of every size class and past the largest are kept out of dumps,
// and storage given back comes out again as zeros, whichever size used it
// before (a shorter buffer reusing a longer one's chunk sees no leftovers).
TEST(SecretMemory, PooledStorageIsMarkedAndReusedZeroFilled) {
  const std::size_t sizes[] = {1, 64, 65, 1000, 4095, 4096, 4097, 40000, 65536, 65537, 300000};
  for (const std::size_t size : sizes) {
    for (int round = 0; round < 3; ++round) {
      for (const std::size_t n : {size, size / 2 + 1}) {
        auto* bytes = static_cast<std::uint8_t*>(allocate_secret(n));
        EXPECT_EQ(std::count(bytes, bytes + n, 0), static_cast<std::ptrdiff_t>(n)) << size << "/" << n;
        EXPECT_NE(mapping_flags(bytes).find(" dd "), std::string::npos) << size;
        std::memset(bytes, 0xa5, n);
        release_secret(bytes, n);
      }
    }
  }
}

TEST(ConstantTimeEqual, ComparesContentsAndLengths) {
  const std::vector<std::uint8_t> a(32, 7);
  auto b = a;
  EXPECT_TRUE(constant_time_equal(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(constant_time_equal(a, b));
  b = a;
  b[0] ^= 0x80;
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, std::span(a).first(31)));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(RandomBytes, FillsAndDiffers) {
  std::set<std::array<std::uint8_t, 16>> seen;
  for (int i = 0; i < 64; ++i) seen.insert(random_array<16>());
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace roz::platform
