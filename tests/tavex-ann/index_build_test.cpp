#include "tavex-ann/construct/tavex_index.h"

#include <gtest/gtest.h>

#include "support.h"

namespace roz::tavex {
namespace {

using Ids = std::vector<std::uint32_t>;

AnnBuildParams graph_params(Metric metric, std::uint64_t scan_threshold) {
  auto p = AnnBuildParams::fixed(metric);
  p.m_local = 8;
  p.beam_width = 24;
  p.scan_threshold = scan_threshold;
  return p;
}

TEST(TavexIndexBuild, CellsRenumberPointsByTuple) {
  // Tuples (1, 0), (0, 5), (1, 0), (0, 2) at input positions 0 to 3.
  auto store = PointStore::create({0, 1, 2, 3}, 1, {{1, 0, 1, 0}, {0, 5, 0, 2}}).value();
  auto index = TavexIndex::build(std::move(store), AnnBuildParams::fixed(Metric::L2)).value();
  ASSERT_EQ(index.partition.cells.size(), 3u);
  EXPECT_EQ(index.partition.cells[0], (PartitionCell{{0, 2}, {0}}));
  EXPECT_EQ(index.partition.cells[1], (PartitionCell{{0, 5}, {1}}));
  EXPECT_EQ(index.partition.cells[2], (PartitionCell{{1, 0}, {2, 3}}));
  EXPECT_EQ(index.original_ids, (Ids{3, 1, 0, 2}));
  EXPECT_EQ(index.point_cell, (Ids{0, 1, 2, 2}));
  EXPECT_EQ(index.points.vector(0)[0], 3.0f);
  EXPECT_EQ(index.points.attribute_code(1, 0), 2u);
  EXPECT_EQ(index.medoids, (Ids{0, 1, 2}));
  EXPECT_EQ(index.graph.neighbors().size(), 0u);  // below the scan threshold
  EXPECT_EQ(index.sq8.coded_points(), 0u);
  EXPECT_EQ(index.binary.coded_points(), 0u);
  EXPECT_EQ(index.binary.dim(), 1u);
  EXPECT_EQ(index.partition.value_cells[0].at(0), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(index.partition.split_order, (std::vector<std::uint64_t>{1, 0}));

  auto bare = TavexIndex::build(PointStore::create({5, 6, 7}, 1, {}).value(), AnnBuildParams::fixed(Metric::L2)).value();
  ASSERT_EQ(bare.partition.cells.size(), 1u);
  EXPECT_TRUE(bare.partition.cells[0].codes.empty());
  EXPECT_EQ(bare.original_ids, (Ids{0, 1, 2}));
  EXPECT_TRUE(bare.partition.split_order.empty());
  EXPECT_TRUE(bare.partition.value_cells.empty());
}

TEST(TavexIndexBuild, FailuresAndTheirOrder) {
  auto bad = AnnBuildParams::fixed(Metric::L2);
  bad.m_local = 0;
  EXPECT_EQ(TavexIndex::build(PointStore::create({}, 2, {}).value(), bad).error().to_string(),
            "invalid input: cannot build index from empty point store");
  EXPECT_EQ(TavexIndex::build(PointStore::create({1}, 1, {}).value(), bad).error().to_string(),
            "invalid input: m_local must be greater than zero");

  // Covering precheck: needs varying attributes, a graph above the scan
  // threshold and distinct selectivity thresholds.
  auto p = graph_params(Metric::L2, 1);
  p.sigma_high = 0.5f;
  AttributeColumns columns(92, std::vector<std::uint32_t>{0, 1});
  EXPECT_EQ(TavexIndex::build(PointStore::create({1, 2}, 1, columns).value(), p).error().to_string(),
            "invalid input: covering strength t=2 over 92 attributes requires more than 4096 subsets; lower t or "
            "reduce the attribute schema");
  AttributeColumns constant(92, std::vector<std::uint32_t>{3, 3});
  EXPECT_TRUE(TavexIndex::build(PointStore::create({1, 2}, 1, constant).value(), p).has_value());
  EXPECT_TRUE(check_covering_design(2, 91));
  EXPECT_TRUE(check_covering_design(5, 15));
  EXPECT_FALSE(check_covering_design(5, 16));
  EXPECT_TRUE(check_covering_design(200, 20));  // t = A: one subset
  EXPECT_TRUE(check_covering_design(0, 5000));
}

TEST(TavexIndexBuild, OptionalPartsFollowTheScanThresholdAndMetric) {
  const auto v = testing::clustered(61, 4, 3, 5);
  auto at_threshold = TavexIndex::build(PointStore::create({v.begin(), v.end() - 4}, 4, {}).value(), graph_params(Metric::L2, 60)).value();
  EXPECT_EQ(at_threshold.graph.neighbors().size(), 0u);
  EXPECT_EQ(at_threshold.sq8.coded_points(), 0u);
  EXPECT_EQ(at_threshold.medoids, (Ids{0}));
  auto above = TavexIndex::build(PointStore::create(v, 4, {}).value(), graph_params(Metric::L2, 60)).value();
  EXPECT_GT(above.graph.neighbors().size(), 0u);
  EXPECT_EQ(above.sq8.coded_points(), 61u);
  EXPECT_EQ(above.binary.coded_points(), 0u);

  auto ip = TavexIndex::build(PointStore::create(v, 4, {}).value(), graph_params(Metric::InnerProduct, 1)).value();
  EXPECT_EQ(ip.graph.neighbors().size(), 0u);
  EXPECT_EQ(ip.sq8.coded_points(), 0u);
  EXPECT_EQ(ip.medoids, (Ids{0}));
  EXPECT_EQ(ip.global_medoid, 0u);

  auto cos = TavexIndex::build(PointStore::create({3, 4, 0, 0}, 2, {}).value(), AnnBuildParams::fixed(Metric::Cosine)).value();
  EXPECT_EQ(cos.points.vector(0)[0], 0.6f);
  EXPECT_EQ(cos.points.vector(0)[1], 0.8f);
  EXPECT_EQ(cos.points.vector(1)[0], 0.0f);
  EXPECT_NEAR(cos.norms[0], 1.0, 1e-7);
  EXPECT_EQ(cos.norms[1], 0.0);

  auto oversample = graph_params(Metric::L2, 60);
  oversample.binary_oversample = 2;
  auto coded = TavexIndex::build(PointStore::create(v, 4, {}).value(), oversample).value();
  EXPECT_EQ(coded.binary.coded_points(), 61u);
}

TEST(TavexIndexBuild, SameIndexWithOneAndManyThreads) {
  const std::uint64_t n = 1500, dim = 8;
  const auto v = testing::clustered(n, dim, 6, 11);
  AttributeColumns columns(2, std::vector<std::uint32_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    columns[0][i] = static_cast<std::uint32_t>(i % 3);
    columns[1][i] = static_cast<std::uint32_t>((i / 7) % 2);
  }
  auto params = graph_params(Metric::L2, 100);
  params.binary_oversample = 3;
  platform::WorkerPool one(1), many(6);
  auto a = TavexIndex::build(PointStore::create(v, dim, columns).value(), params, one).value();
  auto b = TavexIndex::build(PointStore::create(v, dim, columns).value(), params, many).value();
  EXPECT_EQ(a.partition.cells.size(), 6u);
  EXPECT_GT(a.graph.neighbors().size(), 0u);
  EXPECT_EQ(a.graph, b.graph);
  EXPECT_EQ(a.medoids, b.medoids);
  EXPECT_EQ(a.point_cell, b.point_cell);
  EXPECT_EQ(a.original_ids, b.original_ids);
  EXPECT_EQ(a.partition.cells, b.partition.cells);
  EXPECT_TRUE(std::ranges::equal(a.points.vectors(), b.points.vectors()));
  EXPECT_TRUE(std::ranges::equal(a.sq8.codes(), b.sq8.codes()));
  EXPECT_TRUE(std::ranges::equal(a.sq8.mins(), b.sq8.mins()));
  EXPECT_TRUE(std::ranges::equal(a.sq8.scales(), b.sq8.scales()));
  EXPECT_TRUE(std::ranges::equal(a.binary.words(), b.binary.words()));
  EXPECT_TRUE(check_graph_rows(a.graph, "graph"));
  EXPECT_TRUE(check_local_graphs(a.graph, a.partition.cells, a.medoids, true));
  EXPECT_TRUE(check_local_only_edges(a.graph, a.point_cell));
}

}  // namespace
}  // namespace roz::tavex
