#include "tavex-ann/graph/csr_graph.h"

#include <gtest/gtest.h>

namespace roz::tavex {
namespace {

using Ids = std::vector<std::uint32_t>;

// A graph from explicit rows, built without checks of row order.
CsrGraph graph_of(const std::vector<Ids>& rows) {
  Ids offsets = {0}, neighbors;
  for (const auto& r : rows) {
    neighbors.insert(neighbors.end(), r.begin(), r.end());
    offsets.push_back(static_cast<std::uint32_t>(neighbors.size()));
  }
  return CsrGraph::from_parts(offsets, neighbors, rows.size()).value();
}

std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(CsrGraph, FromPartsChecks) {
  struct Case {
    const char* name;
    Ids offsets, neighbors;
    std::uint64_t nodes;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", {0}, {}, 0, "ok"},
      {"node count", {0}, {}, 1ull << 32, "overflow: graph node count exceeds the u32 identifier space"},
      {"offsets", {0, 1}, {0}, 2, "invalid format: graph has 2 offsets; expected 3"},
      {"start", {1, 1, 1}, {0}, 2, "invalid format: graph offsets must start at zero"},
      {"decreasing", {0, 2, 1, 3}, {1, 2, 0}, 3, "invalid format: graph offsets at node 1 are not monotone and within neighbor storage"},
      {"beyond", {0, 1, 5}, {1, 0, 0}, 2, "invalid format: graph offsets at node 1 are not monotone and within neighbor storage"},
      {"final", {0, 1, 2}, {1, 0, 0}, 2, "invalid format: graph final offset must equal neighbor count 3"},
      {"neighbor", {0, 1, 1, 1, 1, 1}, {7}, 5, "invalid format: graph contains out-of-range neighbor 7 for 5 nodes"},
  };
  for (const auto& c : cases) {
    auto r = CsrGraph::from_parts(c.offsets, c.neighbors, c.nodes);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), c.expected) << c.name;
  }
}

TEST(CsrGraph, RowChecks) {
  struct Case {
    std::vector<Ids> rows;
    std::string expected;
  };
  const Case cases[] = {
      {{{1, 2}, {0}, {0, 1}}, "ok"},
      {{{1}, {0}, {0, 2}}, "invalid format: graph contains a self-edge at point 2"},
      {{{}, {}, {5 - 4, 2}, {}, {}, {}}, "invalid format: graph contains a self-edge at point 2"},
      {{{}, {}, {2, 1}}, "invalid format: graph neighbors for point 2 must be strictly increasing"},
      {{{}, {4, 4}, {}, {}, {}}, "invalid format: graph neighbors for point 1 must be strictly increasing"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_graph_rows(graph_of(c.rows), "graph")), c.expected);
  // An out-of-order row that holds its own node: the self-edge is found first.
  EXPECT_EQ(error_of(check_graph_rows(graph_of({{}, {}, {5, 2}, {}, {}, {}}), "graph")),
            "invalid format: graph contains a self-edge at point 2");
}

TEST(CsrGraph, LocalGraphChecks) {
  // Cell 0 = points 0..3, cell 1 = points 4..5. 0 -> 1 -> 2 inside, 3 only
  // through an edge that leaves the cell and comes back.
  const std::vector<Ids> rows = {{1}, {2, 4}, {1}, {}, {3, 5}, {4}};
  const auto g = graph_of(rows);
  const std::vector<PartitionCell> cells = {{{0}, {0, 1, 2, 3}}, {{1}, {4, 5}}};
  const Ids medoids = {0, 4};
  EXPECT_EQ(error_of(check_local_graphs(g, cells, medoids, true)),
            "invalid format: local graph reaches 3 of 4 points in partition cell 0");
  EXPECT_EQ(error_of(check_local_graphs(g, cells, medoids, false)), "ok");
  const std::vector<PartitionCell> gap = {{{0}, {5, 6, 8}}};
  EXPECT_EQ(error_of(check_local_graphs(graph_of(std::vector<Ids>(9)), gap, Ids{5}, false)),
            "invalid format: partition cell 0 point IDs must form one contiguous range for local graph slicing");
  const std::vector<PartitionCell> with_empty = {{{0}, {0}}, {{1}, {}}};
  EXPECT_EQ(error_of(check_local_graphs(graph_of({{}}), with_empty, Ids{0, 0}, false)), "ok");
  EXPECT_EQ(error_of(check_local_graphs(graph_of({{}}), with_empty, Ids{0, 0}, true)),
            "invalid format: partition cell 1 is empty during local graph validation");
  auto connected = graph_of({{1}, {2}, {3}, {0}, {5}, {4}});
  EXPECT_EQ(error_of(check_local_graphs(connected, cells, medoids, true)), "ok");

  const Ids point_cell = {0, 0, 0, 0, 1, 1};
  EXPECT_EQ(error_of(check_local_only_edges(connected, point_cell)), "ok");
  EXPECT_EQ(error_of(check_local_only_edges(g, point_cell)), "invalid format: local-only graph edge 1->4 crosses partition cells");
}

}  // namespace
}  // namespace roz::tavex
