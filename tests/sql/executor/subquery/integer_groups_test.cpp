// The flat integer group table against a std::unordered_map: random keys
// with many repeats and the ends of the 64-bit range, from an empty table
// that grows on the way, and from a direct table of a narrow range that
// keys outside it turn into the hashed one.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>

#include "sql/executor/subquery/integer_groups.h"
#include "support/seed.h"

namespace roz::sql {
namespace {

TEST(IntegerGroups, NumbersEachDistinctKeyOnceAsAMapDoes) {
  std::mt19937_64 rng(roz::test::storage_seed("IntegerGroups.NumbersEachDistinctKeyOnceAsAMapDoes"));
  const std::int64_t ends[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0,
                               -1, 1};
  struct Case {
    std::size_t sized;
    // A direct table of [-1500, 1499] when set; the keys outside it come
    // from draw `outside_from` on.
    bool ranged;
    int outside_from;
  };
  const Case cases[] = {{0, false, 0}, {5000, false, 0}, {1000, true, 20000}, {1000, true, 15000}};
  for (const Case& c : cases) {
    IntegerGroups groups = c.ranged ? IntegerGroups(c.sized, -1500, 1499) : IntegerGroups(c.sized);
    EXPECT_EQ(groups.direct(), c.ranged);
    std::unordered_map<std::int64_t, std::uint32_t> model;
    for (int i = 0; i < 20000; ++i) {
      std::int64_t key = 0;
      switch (i < c.outside_from ? 3 : rng() % 4) {
        case 0: key = ends[rng() % 5]; break;
        case 1: key = static_cast<std::int64_t>(rng() % 3000) << 32; break;  // equal low bits
        case 2: key = static_cast<std::int64_t>(rng()); break;
        default: key = static_cast<std::int64_t>(rng() % 3000) - 1500;
      }
      const auto next = static_cast<std::uint32_t>(model.size());
      const std::uint32_t expected = model.try_emplace(key, next).first->second;
      ASSERT_EQ(groups.find_or_add(key, next), expected) << key;
    }
    EXPECT_EQ(groups.size(), model.size());
    EXPECT_EQ(groups.direct(), c.ranged && c.outside_from == 20000);
    for (const auto& [key, group] : model) ASSERT_EQ(groups.find(key), group) << key;
    for (int i = 0; i < 1000; ++i) {
      const auto key = static_cast<std::int64_t>(rng());
      if (!model.contains(key)) {
        EXPECT_FALSE(groups.find(key).has_value()) << key;
      }
    }
  }
}

}  // namespace
}  // namespace roz::sql
