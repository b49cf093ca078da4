#include "mem/byte_order.h"

#include "memory_fixture.h"

namespace roz::mem::test {
namespace {

TEST(ByteOrder, SortsByUnsignedBytesAndKeepsOneOfEachRun) {
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> used;
  };
  const Case cases[] = {
      {{"refines", "causes", "refines"}, {"causes", "refines"}},
      {{}, {}},
      {{"refines"}, {"refines"}},
      {{"b", "a9", "a10", "a"}, {"a", "a10", "a9", "b"}},
      // Upper case before lower, and a byte above 0x7f after both.
      {{"\xc3\xa9", "z", "Z", "zz", "z"}, {"Z", "z", "zz", "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> kinds = c.stored;
    sort_unique_byte_order(kinds);
    EXPECT_EQ(kinds, c.used);
  }
  EXPECT_TRUE(byte_order_less("a", "a\x01"));
  EXPECT_FALSE(byte_order_less("a", "a"));
}

class RegionListingOrderTest : public MemoryTest {};

TEST_F(RegionListingOrderTest, RegionsAreListedInByteOrderOfTheirNames) {
  auto memory = open(db_);
  for (const char* name : {"b", "a9", "\xc3\xa9t\xc3\xa9", "a10", "a"}) ASSERT_TRUE(memory->create_region(name, embedder()));
  auto listed = memory->regions();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const RegionIdentity& region : *listed) names.push_back(region.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a10", "a9", "b", "\xc3\xa9t\xc3\xa9"}));
}

}  // namespace
}  // namespace roz::mem::test
