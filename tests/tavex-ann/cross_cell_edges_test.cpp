#include "tavex-ann/graph/cross_cell_edges.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support.h"
#include "tavex-ann/construct/tavex_index.h"
#include "tavex-ann/search/ann_search.h"
#include "tavex-ann/search/exact_scan.h"
#include "vector/distance.h"

namespace roz::tavex {
namespace {

constexpr std::uint64_t kPoints = 1500, kDim = 8;

// Settings that build the global graph over small cells.
AnnBuildParams global_params() {
  auto p = AnnBuildParams::fixed(Metric::L2);
  p.m_local = 8;
  p.beam_width = 24;
  p.scan_threshold = 100;
  p.sigma_high = 0.5f;
  p.m_greedy = 4;
  p.m_random = 4;
  p.multi_cell_scan_threshold = 0;
  return p;
}

// Six cells of about 250 points and two tiny ones (points 0 to 9).
AttributeColumns six_cells() {
  AttributeColumns columns(2, std::vector<std::uint32_t>(kPoints));
  for (std::uint64_t i = 0; i < kPoints; ++i) {
    columns[0][i] = i < 10 ? 3 : static_cast<std::uint32_t>(i % 3);
    columns[1][i] = static_cast<std::uint32_t>((i / 7) % 2);
  }
  return columns;
}

TavexIndex build(const AnnBuildParams& params, AttributeColumns columns, platform::WorkerPool& pool) {
  auto store = PointStore::create(testing::clustered(kPoints, kDim, 12, 31), kDim, std::move(columns)).value();
  return TavexIndex::build(std::move(store), params, pool).value();
}

std::uint64_t cross_edges(const TavexIndex& index) {
  std::uint64_t count = 0;
  for (std::uint32_t x = 0; x < index.points.point_count(); ++x) {
    for (const auto y : index.graph.row(x)) count += index.point_cell[x] != index.point_cell[y];
  }
  return count;
}

TEST(GlobalGraph, SameGraphForOneFourAndFifteenThreads) {
  auto sampled = global_params();
  sampled.cross_cell_exact_ranking_limit = 0;
  auto overlay_only = global_params();
  overlay_only.m_greedy = 0;
  for (const auto& params : {global_params(), sampled, overlay_only}) {
    platform::WorkerPool one(1), four(4), fifteen(15);
    const auto a = build(params, six_cells(), one);
    ASSERT_EQ(a.partition.cells.size(), 8u);
    EXPECT_GT(cross_edges(a), a.points.point_count() / 2);
    EXPECT_TRUE(check_graph_rows(a.graph, "graph"));
    EXPECT_EQ(a.global_medoid, find_global_medoid(a.points, Metric::L2));
    for (auto* pool : {&four, &fifteen}) {
      const auto b = build(params, six_cells(), *pool);
      EXPECT_EQ(a.graph, b.graph);
      EXPECT_EQ(a.medoids, b.medoids);
      EXPECT_EQ(a.global_medoid, b.global_medoid);
    }
  }
}

// Runs the per-point pass of `index` against its local graphs, which a
// build without the global graph reproduces exactly.
std::vector<std::vector<std::uint32_t>> neighbour_lists(const TavexIndex& index, const TavexIndex& local,
                                                        platform::WorkerPool& pool) {
  const CrossCellInputs in{index.points, index.partition, index.medoids, index.point_cell,
                           index.sq8,    local.graph,     index.params};
  const std::uint64_t n = index.points.point_count();
  auto targets = build_cross_cell_targets(index.medoids, index.partition.cells.size(), index.sq8, index.params,
                                          std::min(n, index.params.beam_width), pool)
                     .value();
  const std::uint64_t a = index.partition.attribute_count;
  const auto subsets =
      covering_subsets(a, std::min(index.params.covering_strength, a), check_covering_design(2, a).value()).value();
  CrossCellScratch scratch(n);
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::uint32_t x = 0; x < n; ++x) lists.push_back(cross_cell_neighbours(x, in, targets, subsets, scratch).value());
  return lists;
}

TEST(GlobalGraph, CrossCellTargetsLieInOtherCellsAndCoverNewTuplesFirst) {
  platform::WorkerPool pool(4);
  auto local_params = global_params();
  local_params.sigma_high = local_params.sigma_low;
  const auto index = build(global_params(), six_cells(), pool);
  const auto local = build(local_params, six_cells(), pool);
  ASSERT_EQ(cross_edges(local), 0u);
  const auto lists = neighbour_lists(index, local, pool);
  for (std::uint32_t x = 0; x < lists.size(); ++x) {
    ASSERT_EQ(lists[x].size(), 4u) << x;
    // Each cell is one attribute tuple, so the four picks cover four cells.
    std::set<std::uint32_t> cells;
    for (const auto y : lists[x]) {
      EXPECT_NE(index.point_cell[y], index.point_cell[x]) << x << "->" << y;
      cells.insert(index.point_cell[y]);
    }
    EXPECT_EQ(cells.size(), 4u) << x;
    // They are in the final graph.
    const auto row = index.graph.row(x);
    for (const auto y : lists[x]) EXPECT_TRUE(std::binary_search(row.begin(), row.end(), y)) << x << "->" << y;
  }

  // Two cells: every candidate carries the same tuple, so the picks follow
  // the exact ranking, nearest first.
  AttributeColumns halves(1, std::vector<std::uint32_t>(kPoints));
  for (std::uint64_t i = 0; i < kPoints; ++i) halves[0][i] = static_cast<std::uint32_t>(i % 2);
  const auto two = build(global_params(), halves, pool);
  const auto two_local = build(local_params, halves, pool);
  const auto two_lists = neighbour_lists(two, two_local, pool);
  for (std::uint32_t x = 0; x < two_lists.size(); ++x) {
    ASSERT_EQ(two_lists[x].size(), 4u);
    for (std::size_t i = 1; i < two_lists[x].size(); ++i) {
      EXPECT_LE(vector::distance::l2_squared(two.points.vector(x), two.points.vector(two_lists[x][i - 1])),
                vector::distance::l2_squared(two.points.vector(x), two.points.vector(two_lists[x][i])));
      EXPECT_NE(two.point_cell[two_lists[x][i]], two.point_cell[x]);
    }
  }
}

TEST(GlobalGraph, FilteredSearchWalksAcrossCellsAndAnswersFromChosenCellsOnly) {
  platform::WorkerPool pool(4);
  const auto index = build(global_params(), six_cells(), pool);
  const auto queries = testing::clustered(30, kDim, 12, 31);
  const std::vector<vector::FilterConstraint> filter = {{0, {0, 2}}};
  const auto cells = index.partition.candidate_cells(filter);
  double found = 0, wanted = 0;
  for (std::uint64_t q = 0; q < 30; ++q) {
    const std::span<const float> query(queries.data() + q * kDim, kDim);
    const auto hits = search_points(index, query, 10, 40, filter).value();
    const auto truth = exact_filtered_scan(index, query, cells, 10);
    std::set<std::uint32_t> want;
    for (const auto& h : truth) want.insert(h.point);
    for (const auto& h : hits) {
      const auto code = index.points.attribute_code(0, h.point);
      EXPECT_TRUE(code == 0 || code == 2);
      found += want.count(h.point);
    }
    wanted += truth.size();
  }
  EXPECT_GE(found / wanted, 0.9);
}

}  // namespace
}  // namespace roz::tavex
