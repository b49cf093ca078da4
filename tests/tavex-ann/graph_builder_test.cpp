#include "tavex-ann/graph/graph_builder.h"

#include <gtest/gtest.h>

namespace roz::tavex {
namespace {

using Ids = std::vector<std::uint32_t>;

TEST(GraphBuilder, CsrConversionSortsDeduplicatesAndChecks) {
  auto b = GraphBuilder::create(3).value();
  for (auto id : {2u, 1u, 2u}) b.push(0, id);
  b.push(2, 0);
  auto snap = b.snapshot().value();
  EXPECT_EQ(Ids(snap.offsets().begin(), snap.offsets().end()), (Ids{0, 2, 2, 3}));
  EXPECT_EQ(Ids(snap.neighbors().begin(), snap.neighbors().end()), (Ids{1, 2, 0}));
  b.push(1, 0);  // the builder stays usable after a snapshot
  auto csr = std::move(b).into_csr().value();
  EXPECT_EQ(Ids(csr.offsets().begin(), csr.offsets().end()), (Ids{0, 2, 3, 4}));

  auto bad = GraphBuilder::create(3).value();
  bad.push(1, 3);
  EXPECT_EQ(std::move(bad).into_csr().error().to_string(),
            "invalid input: graph node 1 has out-of-range neighbor 3 for 3 nodes");
  auto empty = GraphBuilder::create(0).value().snapshot().value();
  EXPECT_EQ(Ids(empty.offsets().begin(), empty.offsets().end()), (Ids{0}));
  EXPECT_EQ(GraphBuilder::create(1ull << 32).error().to_string(),
            "overflow: graph node count exceeds the u32 identifier space");
}

TEST(GraphBuilder, MedoidChainAndMedoids) {
  auto b = GraphBuilder::create(10).value();
  ASSERT_TRUE(link_medoid_chain(b, Ids{5, 9, 2}));
  EXPECT_EQ(b.row(5), (Ids{9}));
  EXPECT_EQ(b.row(9), (Ids{5, 2}));
  EXPECT_EQ(b.row(2), (Ids{9}));
  auto one = GraphBuilder::create(10).value();
  ASSERT_TRUE(link_medoid_chain(one, Ids{4}));
  EXPECT_TRUE(one.row(4).empty());
  EXPECT_EQ(link_medoid_chain(one, Ids{4, 10}).error().to_string(),
            "invalid input: graph node 10 is outside the builder's 10-node range");

  // Cell 0: 0 and 1 equidistant from their centroid -> the first; cell 1:
  // the point nearest the centroid of (0, 10, 11).
  auto points = PointStore::create({-1, 1, 0, 10, 11}, 1, {}).value();
  const std::vector<PartitionCell> cells = {{{0}, {0, 1}}, {{1}, {2, 3, 4}}};
  EXPECT_EQ(centroid_medoids(points, cells, Metric::L2), (Ids{0, 3}));
  EXPECT_EQ(first_point_medoids(cells), (Ids{0, 2}));
  EXPECT_EQ(find_global_medoid(PointStore::create({42}, 1, {}).value(), Metric::L2), 0u);
  EXPECT_EQ(find_global_medoid(points, Metric::L2), 1u);  // centroid 4.2, nearest value 1
  EXPECT_EQ(cell_centroid(Ids{3, 4}, points), (std::vector<float>{10.5f}));
}

}  // namespace
}  // namespace roz::tavex
