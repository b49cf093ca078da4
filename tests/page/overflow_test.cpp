#include "page/overflow.h"

#include <gtest/gtest.h>

namespace roz::page {
namespace {

TEST(Overflow, PageHoldsUpToCapacityAndLinksOn) {
  std::vector<std::uint8_t> full(overflow::kDataCapacity);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7);
  const Page page = overflow::build_page(4, 9, 5, full);
  EXPECT_EQ(overflow::kDataCapacity, 8092u);
  EXPECT_EQ(overflow::data_length(page), 8092u);
  EXPECT_TRUE(std::ranges::equal(overflow::data(page), full));
  EXPECT_EQ(overflow::next_page(page), 5u);
  EXPECT_EQ(page.cell_count(), 0);
  EXPECT_EQ(page.cell_area_start(), 8160);
  EXPECT_EQ(page.free_bytes(), 8096);
  EXPECT_TRUE(page.verify_checksum());
  EXPECT_TRUE(page.validate(4).has_value());

  const std::vector<std::uint8_t> tail = {1, 2, 3};
  const Page last = overflow::build_page(5, 9, 0, tail);
  EXPECT_TRUE(std::ranges::equal(overflow::data(last), tail));
  EXPECT_EQ(last.bytes()[overflow::kDataOffset + 3], 0);
}

TEST(Overflow, PagesPerValue) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {8092, 1}, {8093, 2}, {1u << 30, 132692}};
  for (const auto& [length, pages] : cases) EXPECT_EQ(overflow::pages_for(length), pages) << length;
}

}  // namespace
}  // namespace roz::page
