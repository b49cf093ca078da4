// GraphBuilder: the growable form of an index's proximity graph.
//
// One list of neighbour IDs per point, filled stage by stage in a fixed
// order (local graphs, then, with a global graph, cross-cell edges, the
// random overlay and the medoid chain). Lists may repeat IDs in any order;
// the CSR conversion sorts and de-duplicates every row and checks every ID.
// Also here: the choice of each cell's medoid (its search entry point) and
// of the medoid of all points. Neither builder nor snapshot holds vectors.
#pragma once

#include <atomic>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/worker_pool.h"
#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/error.h"
#include "tavex-ann/graph/csr_graph.h"
#include "tavex-ann/partition/partition_tree.h"
#include "tavex-ann/point/point_store.h"

namespace roz::tavex {

class GraphBuilder {
 public:
  static Result<GraphBuilder> create(std::uint64_t n);

  std::uint64_t node_count() const { return rows_.size(); }
  // Both IDs are checked against the node count by the caller.
  void push(std::uint32_t row, std::uint32_t id) { rows_[row].push_back(id); }
  const std::vector<std::uint32_t>& row(std::uint32_t node) const { return rows_[node]; }

  Result<CsrGraph> snapshot() const;
  Result<CsrGraph> into_csr() &&;

 private:
  template <typename RowSource>
  Result<CsrGraph> convert(RowSource&& take_row) const;

  std::vector<std::vector<std::uint32_t>> rows_;
};

// The refusal of an edge end at or beyond the builder's n nodes.
std::unexpected<TavexError> outside_builder_range(std::uint64_t node, std::uint64_t n);

// Runs the local-graph pass of every cell on the pool and appends the edges
// in cell order and edge order; fails when `stop` was set meanwhile.
Result<void> add_local_graph_edges(GraphBuilder& builder, const PointStore& points,
                                   std::span<const PartitionCell> cells, const AnnBuildParams& params,
                                   platform::WorkerPool& pool, const std::atomic<bool>* stop = nullptr);

std::vector<std::uint32_t> first_point_medoids(std::span<const PartitionCell> cells);
std::vector<std::uint32_t> centroid_medoids(const PointStore& points, std::span<const PartitionCell> cells,
                                            vector::Metric metric);
// Joins the medoids of consecutive cells in both directions.
Result<void> link_medoid_chain(GraphBuilder& builder, std::span<const std::uint32_t> medoids);
std::uint32_t find_global_medoid(const PointStore& points, vector::Metric metric);

// Per-coordinate mean of the listed points: 64-bit sums times 1/count.
std::vector<float> cell_centroid(std::span<const std::uint32_t> ids, const PointStore& points);

}  // namespace roz::tavex
