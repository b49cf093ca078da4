#include "tavex-ann/graph/local_graph.h"

#include <map>

#include <gtest/gtest.h>

#include "support.h"
#include "tavex-ann/graph/csr_graph.h"
#include "tavex-ann/graph/graph_builder.h"
#include "vector/distance.h"

namespace roz::tavex {
namespace {

AnnBuildParams small_params(Metric metric) {
  auto p = AnnBuildParams::fixed(metric);
  p.m_local = 8;
  p.beam_width = 24;
  p.vamana_alpha = 1.2f;
  return p;
}

PartitionCell cell_of(std::uint32_t first, std::uint32_t count) {
  PartitionCell c;
  for (std::uint32_t i = 0; i < count; ++i) c.points.push_back(first + i);
  return c;
}

TEST(LocalGraph, SmallCellsAreCompleteAndSinglePointsHaveNoEdges) {
  auto points = PointStore::create(testing::clustered(20, 3, 2, 1), 3, {}).value();
  const auto p = small_params(Metric::L2);
  EXPECT_TRUE(local_graph_pass(cell_of(4, 1), points, p, 0, platform::WorkerPool::shared()).empty());
  const auto edges = local_graph_pass(cell_of(2, 9), points, p, 0, platform::WorkerPool::shared());  // m_local + 1 points
  EXPECT_EQ(edges.size(), 9u * 8u);
  EXPECT_EQ(edges[0], (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
  EXPECT_EQ(edges[1], (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
}

TEST(LocalGraph, LargeCellsHaveBoundedDegreeStayInsideAndReachEveryPoint) {
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    SCOPED_TRACE(static_cast<int>(metric));
    std::vector<float> v = testing::clustered(700, 6, 5, 3);
    if (metric == Metric::Cosine) vector::distance::normalize(v, 6);
    auto points = PointStore::create(v, 6, {}).value();
    const auto p = small_params(metric);
    const std::vector<PartitionCell> cells = {cell_of(0, 300), cell_of(300, 400)};
    platform::WorkerPool one(1), many(4);
    const auto a = build_local_graphs(cells, points, p, 0, one);
    const auto b = build_local_graphs(cells, points, p, 0, many);
    ASSERT_EQ(a, b);
    // Another cell number seeds another stream.
    EXPECT_NE(build_local_graphs(cells, points, p, 1, one)[0], a[0]);

    auto builder = GraphBuilder::create(700).value();
    ASSERT_TRUE(add_local_graph_edges(builder, points, cells, p, many));
    const auto graph = std::move(builder).into_csr().value();
    ASSERT_TRUE(check_graph_rows(graph, "graph"));
    std::vector<std::uint32_t> point_cell(700, 0);
    for (std::uint32_t i = 300; i < 700; ++i) point_cell[i] = 1;
    EXPECT_TRUE(check_local_only_edges(graph, point_cell));
    const auto medoids = centroid_medoids(points, cells, metric);
    EXPECT_TRUE(check_local_graphs(graph, cells, medoids, true));
    std::map<std::uint32_t, std::uint64_t> out_degree;
    for (const auto& [s, t] : a[1]) ++out_degree[s];
    for (const auto& [s, d] : out_degree) ASSERT_LE(d, p.m_local + 2) << s;
  }
}

}  // namespace
}  // namespace roz::tavex
