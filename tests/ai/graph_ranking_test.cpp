#include "ai/graph_ranking.h"

#include <gtest/gtest.h>

#include "mem/json_fixture.h"

namespace roz::ai {
namespace {

TEST(GraphRanking, ScoresRankHighestFirstAndTiesKeepTheirOrder) {
  const std::vector<GraphAtom> atoms = {
      {1, "a", "a-old", mem::parse(R"({"score":0.5})"), false},
      {2, "a", "a-none", mem::parse(R"({"other":1})"), false},
      {3, "a", "a-text", mem::parse(R"({"score":"9"})"), false},
      {4, "a", "a-neg", mem::parse(R"({"score":-2})"), false},
      {5, "b", "b-tie", mem::parse(R"({"score":0.5})"), false},
      {6, "b", "b-big", mem::parse(R"({"score":1e400})"), false},
      {7, "b", "b-top", mem::parse(R"({"score":3})"), false},
      {8, "b", "b-array", mem::parse(R"([1])"), false},
  };
  const auto ranked = rank_scored(atoms, 100);
  std::string order;
  for (const ScoredAtom& s : ranked) order += std::to_string(s.id) + " ";
  EXPECT_EQ(order, "7 1 5 2 3 6 8 4 ");
  EXPECT_EQ(ranked[0], (ScoredAtom{7, "b-top", 3.0}));
  EXPECT_EQ(rank_scored(atoms, 2).size(), 2u);
  EXPECT_TRUE(rank_scored(atoms, 0).empty());
  EXPECT_TRUE(rank_scored({}, 5).empty());
}

}  // namespace
}  // namespace roz::ai
