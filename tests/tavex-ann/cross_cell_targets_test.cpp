#include "tavex-ann/graph/cross_cell_targets.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support.h"
#include "tavex-ann/distance/order_key.h"
#include "tavex-ann/distance/sq8_distance.h"

namespace roz::tavex {
namespace {

using Ids = std::vector<std::uint32_t>;

struct Ranking {
  std::vector<std::uint32_t> table;
  bool failed = false;
};

Ranking rank(const Sq8Codes& sq8, const Ids& targets, std::uint64_t width, bool exhaustive, std::uint64_t sample,
             std::uint64_t seed, platform::WorkerPool& pool) {
  auto params = AnnBuildParams::fixed(Metric::L2);
  params.seed = seed;
  Ranking r;
  r.table.assign(targets.size() * width, 0);
  std::atomic<bool> failed{false};
  rank_cross_cell_targets(targets, sq8, params, width, exhaustive, sample, r.table, failed, pool);
  r.failed = failed;
  return r;
}

TEST(CrossCellTargets, ExhaustiveRowsAreTheNearestOthersByCodeDistance) {
  const std::uint64_t n = 60, dim = 6;
  auto store = PointStore::create(testing::clustered(n, dim, 5, 3), dim, {}).value();
  const auto sq8 = Sq8Codes::train(store);
  Ids targets;
  for (std::uint32_t p = 0; p < n; p += 2) targets.push_back(p);
  platform::WorkerPool pool(4);
  const std::uint64_t width = 5;
  const auto got = rank(sq8, targets, width, true, targets.size() - 1, 1, pool);
  EXPECT_FALSE(got.failed);
  for (std::size_t r = 0; r < targets.size(); ++r) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
    for (std::uint32_t g = 0; g < targets.size(); ++g) {
      if (g == r) continue;
      all.emplace_back(order_key(distance::sq8_code_distance(sq8.code(targets[r]), sq8.code(targets[g]), sq8.scales())), g);
    }
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < width; ++i) EXPECT_EQ(got.table[r * width + i], all[i].second) << r << " " << i;
  }
  // Two members: each row holds the other.
  EXPECT_EQ(rank(sq8, {4, 9}, 1, true, 1, 1, pool).table, (Ids{1, 0}));
}

TEST(CrossCellTargets, SampledRowsSkipTheirOwnMemberAndDependOnlyOnTheSeed) {
  const std::uint64_t n = 300, dim = 4;
  auto store = PointStore::create(testing::clustered(n, dim, 6, 8), dim, {}).value();
  const auto sq8 = Sq8Codes::train(store);
  Ids targets(n);
  for (std::uint32_t p = 0; p < n; ++p) targets[p] = p;
  platform::WorkerPool one(1), many(6);
  const std::uint64_t width = 8, sample = 40;
  const auto a = rank(sq8, targets, width, false, sample, 5, one);
  EXPECT_EQ(a.table, rank(sq8, targets, width, false, sample, 5, many).table);
  EXPECT_NE(a.table, rank(sq8, targets, width, false, sample, 6, many).table);
  for (std::uint32_t r = 0; r < n; ++r) {
    const std::set<std::uint32_t> row(a.table.begin() + r * width, a.table.begin() + (r + 1) * width);
    EXPECT_EQ(row.size(), width) << r;
    EXPECT_FALSE(row.count(r)) << r;
  }
}

TEST(CrossCellTargets, TableShape) {
  auto store = PointStore::create(testing::clustered(40, 3, 4, 2), 3, {}).value();
  const auto sq8 = Sq8Codes::train(store);
  const Ids medoids = {0, 10, 20, 30};
  auto params = AnnBuildParams::fixed(Metric::L2);
  params.m_greedy = 12;
  platform::WorkerPool pool(2);
  // K = min(B, C - 1, max(m_greedy, 4)).
  auto t = build_cross_cell_targets(medoids, 4, sq8, params, 128, pool).value();
  EXPECT_EQ(t.target_count, 3u);
  EXPECT_EQ(t.table.size(), 12u);
  EXPECT_EQ(build_cross_cell_targets(medoids, 4, sq8, params, 2, pool).value().target_count, 2u);
  EXPECT_EQ(build_cross_cell_targets(medoids, 2, sq8, params, 128, pool).value().table, (Ids{1, 0}));
}

}  // namespace
}  // namespace roz::tavex
