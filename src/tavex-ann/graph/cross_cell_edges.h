// Cross-cell edges: the directed edges of the global graph from every point
// into other partition cells.
//
// For point x of cell c, the target cells are row c of the cross-cell
// target table (the cells whose medoids are nearest to c's). In each target
// cell the points nearest to x by SQ8 code distance are found (a bounded
// beam search over the cell's local graph when the cell is large, a scan
// otherwise), the first `per_cell_quota` of each cell are re-ranked by the
// exact distance, and up to m_greedy of them are picked greedily so that
// together they cover as many attribute combinations (a candidate's codes on
// one covering subset of the columns) as possible, each new combination
// weighed against the candidate's distance raised to alpha. A point never
// gets an edge into its own cell. Every point is handled by one task that
// only reads the shared index data; the lists are applied in point order,
// so the graph does not depend on the thread count.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/worker_pool.h"
#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/error.h"
#include "tavex-ann/graph/cross_cell_targets.h"
#include "tavex-ann/graph/csr_graph.h"
#include "tavex-ann/graph/graph_builder.h"
#include "tavex-ann/partition/partition_tree.h"
#include "tavex-ann/point/point_store.h"
#include "tavex-ann/quantize/sq8_codes.h"

namespace roz::tavex {

// The read-only inputs of the per-point pass.
struct CrossCellInputs {
  const PointStore& points;
  const PartitionTree& partition;
  std::span<const std::uint32_t> medoids;
  std::span<const std::uint32_t> point_cell;
  const Sq8Codes& sq8;
  const CsrGraph& snapshot;  // the local graphs
  const AnnBuildParams& params;
};

// Per-worker marks of the points a search has reached; sized for n points.
class CrossCellScratch {
 public:
  explicit CrossCellScratch(std::uint64_t n) : marks_(n, 0) {}
  void start() {
    if (++generation_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      generation_ = 1;
    }
  }
  // Marks p; returns whether it was unmarked in this search.
  bool visit(std::uint32_t p) {
    if (marks_[p] == generation_) return false;
    marks_[p] = generation_;
    return true;
  }

 private:
  std::vector<std::uint32_t> marks_;
  std::uint32_t generation_ = 0;
};

// The selected targets of point x, in selection order.
Result<std::vector<std::uint32_t>> cross_cell_neighbours(std::uint32_t x, const CrossCellInputs& in,
                                                         const CrossCellTargets& targets,
                                                         std::span<const std::vector<std::uint64_t>> subsets,
                                                         CrossCellScratch& scratch);

// Appends every point's selected targets to its row; nothing when m_greedy
// is 0 or there is one cell. A set `stop`, polled before every point,
// abandons it with an error and no edges.
Result<void> add_cross_cell_edges(GraphBuilder& builder, const CrossCellInputs& in, platform::WorkerPool& pool,
                                  const std::atomic<bool>* stop = nullptr);

}  // namespace roz::tavex
