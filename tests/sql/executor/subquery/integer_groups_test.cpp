// The flat integer group table against a std::unordered_map: random keys
// with many repeats and the ends of the 64-bit range, from an empty table
// that grows on the way.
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
  for (std::size_t sized : {std::size_t{0}, std::size_t{5000}}) {
    IntegerGroups groups(sized);
    std::unordered_map<std::int64_t, std::uint32_t> model;
    for (int i = 0; i < 20000; ++i) {
      std::int64_t key = 0;
      switch (rng() % 4) {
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
