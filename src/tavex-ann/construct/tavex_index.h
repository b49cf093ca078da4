// TavexIndex: a built, partitioned ANN index.
//
// Points are numbered in build order: the points of cell 0 first, then cell
// 1, and so on, each cell one contiguous ID range, each cell's points in
// input order. Every per-point array is indexed by these IDs; `original_ids`
// maps them back to input positions. The graph holds the local graphs of the
// cells (and, when the settings call for it, a global graph). Created
// complete by `build`; afterwards only `remove_point` changes it, which its
// owner calls while no search runs. Read by many threads at once. Vectors,
// SQ8 codes, binary codes and norms are zeroed on release, and a removed
// point's at once: it keeps its ID and its graph rows, which searches pass
// through, but nothing of its vector.
#pragma once

#include <atomic>

#include <cstdint>
#include <vector>

#include "platform/worker_pool.h"
#include "tavex-ann/binary/binary_codes.h"
#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/graph/csr_graph.h"
#include "tavex-ann/partition/partition_tree.h"
#include "tavex-ann/point/point_store.h"
#include "tavex-ann/quantize/sq8_codes.h"

namespace roz::tavex {

struct TavexIndex {
  PointStore points;
  PartitionTree partition;
  CsrGraph graph;
  std::vector<std::uint32_t> medoids;
  std::vector<std::uint32_t> point_cell;
  std::vector<std::uint32_t> original_ids;
  Sq8Codes sq8;
  BinaryCodes binary;
  WipedVector<double> norms;
  AnnBuildParams params;
  std::uint32_t global_medoid = 0;
  // Points removed after the build: one flag per point once the first is
  // (empty before), and the count per cell.
  std::vector<std::uint8_t> removed;
  std::vector<std::uint64_t> removed_in_cell;
  std::uint64_t removed_count = 0;

  bool is_removed(std::uint64_t point) const { return !removed.empty() && removed[point] != 0; }
  // The points of cell `c` not removed.
  std::uint64_t live_points(std::uint64_t c) const {
    return partition.cells[c].points.size() - (removed_in_cell.empty() ? 0 : removed_in_cell[c]);
  }
  // Removes `point`: flagged, its vector, SQ8 code, binary code and norm
  // zeroed. False when it was removed already.
  bool remove_point(std::uint32_t point);

  // Builds the index of `store` (in the caller's order) with `params`; the
  // result is the same for every pool size. A set `stop` abandons it.
  static Result<TavexIndex> build(PointStore store, const AnnBuildParams& params,
                                  platform::WorkerPool& pool = platform::WorkerPool::shared(),
                                  const std::atomic<bool>* stop = nullptr);
};

}  // namespace roz::tavex
