#include "vector/filter.h"

#include <gtest/gtest.h>

namespace roz::vector {
namespace {

using Codes = std::vector<std::uint32_t>;

TEST(AnnFilter, NormalisesToOneSortedConstraintPerAttribute) {
  struct Case {
    const char* name;
    std::vector<FilterConstraint> input;
    std::vector<std::pair<std::uint64_t, Codes>> expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"dedup", {{0, {5, 3, 5, 3}}}, {{0, {3, 5}}}},
      {"intersect", {{2, {1, 2, 3}}, {2, {2, 3, 4}}}, {{2, {2, 3}}}},
      {"disjoint", {{2, {1}}, {2, {2}}}, {{2, {}}}},
      {"three", {{3, {7, 5, 9}}, {1, {1}}, {3, {5, 7}}, {3, {7}}}, {{1, {1}}, {3, {7}}}},
      {"order", {{9, {1}}, {1, {2}}, {4, {3}}}, {{1, {2}}, {4, {3}}, {9, {1}}}},
      {"out of range passes", {{1000, {0}}}, {{1000, {0}}}},
  };
  for (const auto& c : cases) {
    AnnFilter f(c.input);
    ASSERT_EQ(f.constraints().size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(f.constraints()[i].attribute, c.expected[i].first) << c.name;
      EXPECT_EQ(f.constraints()[i].codes, c.expected[i].second) << c.name;
    }
  }
}

}  // namespace
}  // namespace roz::vector
