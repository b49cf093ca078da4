#include "platform/xxhash64.h"

#include <string_view>

#include <gtest/gtest.h>

namespace roz::platform {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Xxh64, KnownValues) {
  struct Case {
    std::string_view input;
    std::uint64_t seed;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", 0, 0xEF46DB3751D8E999ULL},
      {"a", 0, 0xD24EC4F1A98C6E5BULL},
      {"abc", 0, 0x44BC2CF5AD770999ULL},
      {"", 1, 0xD5AFBA1336A3BE4BULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xxh64(bytes(c.input), c.seed), c.expected) << "'" << c.input << "' seed " << c.seed;
  }
}

}  // namespace
}  // namespace roz::platform
