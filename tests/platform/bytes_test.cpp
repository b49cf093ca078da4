#include "platform/bytes.h"
#include "platform/fatal.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace roz::platform {
namespace {

TEST(Bytes, LittleAndBigEndianRoundTripAtUnalignedOffsets) {
  std::array<std::uint8_t, 11> buf{};
  store_le<std::uint64_t>(buf, 1, 0x0102030405060708ULL);
  EXPECT_EQ(buf[1], 0x08);
  EXPECT_EQ(buf[8], 0x01);
  EXPECT_EQ(load_le<std::uint64_t>(buf, 1), 0x0102030405060708ULL);

  store_be<std::uint32_t>(buf, 7, 0xA1B2C3D4u);
  EXPECT_EQ(buf[7], 0xA1);
  EXPECT_EQ(buf[10], 0xD4);
  EXPECT_EQ(load_be<std::uint32_t>(buf, 7), 0xA1B2C3D4u);

  store_le<std::uint16_t>(buf, 0, 0xFFEE);
  EXPECT_EQ(load_le<std::uint16_t>(buf), 0xFFEE);
  EXPECT_EQ(load_le<std::int16_t>(buf), static_cast<std::int16_t>(0xFFEE));
}

TEST(Fatal, StopsTheProcessNamingTheOperation) {
  EXPECT_DEATH(fatal("rebuild_cells: cell data should fit"), "rebuild_cells: cell data should fit");
  EXPECT_DEATH(check(false, "op: invariant"), "op: invariant");
}

}  // namespace
}  // namespace roz::platform
