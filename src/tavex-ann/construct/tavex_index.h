// TavexIndex: a built, partitioned ANN index.
//
// Points are numbered in build order: the points of cell 0 first, then cell
// 1, and so on, each cell one contiguous ID range, each cell's points in
// input order. Every per-point array is indexed by these IDs; `original_ids`
// maps them back to input positions. The graph holds the local graphs of the
// cells (and, when the settings call for it, a global graph). Created
// complete by `build`, never changed afterwards, read by many threads at
// once. Vectors, SQ8 codes, binary codes and norms are zeroed on release.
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

  // Builds the index of `store` (in the caller's order) with `params`; the
  // result is the same for every pool size. A set `stop` abandons it.
  static Result<TavexIndex> build(PointStore store, const AnnBuildParams& params,
                                  platform::WorkerPool& pool = platform::WorkerPool::shared(),
                                  const std::atomic<bool>* stop = nullptr);
};

}  // namespace roz::tavex
