#include "tavex-ann/partition/partition_tree.h"

#include <gtest/gtest.h>

namespace roz::tavex {
namespace {

using Ids = std::vector<std::uint32_t>;
using Cells = std::vector<PartitionCell>;

TEST(PartitionTree, ValidateChecksInOrder) {
  struct Case {
    const char* name;
    Cells cells;
    std::vector<std::uint64_t> split;
    std::uint64_t attributes, points;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", {}, {}, 0, 0, "ok"},
      {"split length", {}, {0}, 2, 0, "invalid format: partition split-order length 1 must equal attribute count 2"},
      {"split perm", {}, {1, 1}, 2, 0, "invalid format: partition split order must be a permutation of 0..k"},
      {"split range", {}, {0, 2}, 2, 0, "invalid format: partition split order must be a permutation of 0..k"},
      {"no points", {{{}, {0}}}, {}, 0, 0, "invalid format: an empty point set cannot contain partition cells"},
      {"arity", {{{1, 2}, {0}}}, {0}, 1, 1, "invalid format: partition cell 0 has 2 values; expected 1"},
      {"duplicate", {{{1}, {0}}, {{1}, {7}}}, {0}, 1, 2, "invalid format: partition cell 1 duplicates a full attribute tuple"},
      {"empty cell", {{{1}, {}}}, {0}, 1, 1, "invalid format: partition cell 0 is empty"},
      {"start", {{{1}, {1}}}, {0}, 1, 2, "invalid format: partition cells must cover contiguous point IDs; expected 0, got 1"},
      {"too many", {{{1}, {0, 1}}, {{2}, {2}}}, {0}, 1, 2, "invalid format: partition cells contain more than the declared 2 points"},
      {"too few", {{{1}, {0, 1}}}, {0}, 1, 3, "invalid format: partition cells cover 2 points; expected 3"},
      {"good", {{{0, 9}, {0, 1}}, {{1, 0}, {2}}}, {1, 0}, 2, 3, "ok"},
  };
  for (const auto& c : cases) {
    auto r = PartitionTree::validate(c.cells, c.split, c.attributes, c.points);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.expected) << c.name;
  }
}

TEST(PartitionTree, CellOrderMapsAndCandidates) {
  EXPECT_TRUE(order_cells_by_tuple({{1, 2}, {}}, {{1, 2, 0}, {}}));
  EXPECT_TRUE(order_cells_by_tuple({{0, 9}, {}}, {{1, 0}, {}}));
  EXPECT_FALSE(order_cells_by_tuple({{1, 0}, {}}, {{0, 9}, {}}));

  // Tuples (attribute 0, attribute 1) for cells 0..3.
  Cells cells = {{{1, 5}, {0}}, {{1, 6}, {1}}, {{2, 5}, {2}}, {{3, 5}, {3, 4}}};
  auto tree = PartitionTree::validate(cells, {0, 1}, 2, 5).value();
  EXPECT_EQ(tree.value_cells[1].at(5), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(tree.value_cells[0].at(1), (std::vector<std::uint64_t>{0, 1}));
  struct Case {
    std::vector<vector::FilterConstraint> constraints;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {{}, {0, 1, 2, 3}},
      {{{0, {1, 3}}}, {0, 1, 3}},
      {{{0, {1, 3}}, {1, {5}}}, {0, 3}},
      {{{0, {2}}, {1, {6}}}, {}},
      {{{0, {99}}}, {}},
      {{{1, {}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tree.candidate_cells(c.constraints), c.expected);
}

TEST(PartitionTree, CoveringSubsetsInLexicographicOrder) {
  using Sets = std::vector<std::vector<std::uint64_t>>;
  EXPECT_EQ(covering_subsets(4, 2, 6).value(), (Sets{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
  EXPECT_EQ(covering_subsets(3, 3, 1).value(), (Sets{{0, 1, 2}}));
  EXPECT_EQ(covering_subsets(5, 0, 1).value(), (Sets{{}}));
  EXPECT_EQ(covering_subsets(0, 0, 1).value(), (Sets{{}}));
}

}  // namespace
}  // namespace roz::tavex
