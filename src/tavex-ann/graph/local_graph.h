// Local proximity graphs: the directed edges that connect the points of one
// partition cell among themselves.
//
// A cell of at most m_local + 1 points becomes a complete graph. A larger
// cell starts from a random graph of out-degree R = m_local and is refined
// by two passes of greedy search, alpha pruning and reverse edges (alpha 1
// with half the beam, then vamana_alpha with the whole beam), plus a chain
// through consecutive points that keeps the cell connected whatever pruning
// removes. Each cell's randomness is seeded
// from the build seed and the cell's global number only, so the edges do not
// depend on the number of threads or the order in which cells finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/worker_pool.h"
#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/partition/partition_tree.h"
#include "tavex-ann/point/point_store.h"

namespace roz::tavex {

// (source, target) internal point IDs, both inside one cell.
using LocalEdges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The edges of one cell, sorted by (source, target) without repeats (the
// complete graph of a small cell in its construction order). A large cell
// spreads its insertions over the pool in batches fixed by its size. A set
// `stop` is polled before every point placed and gives no edges.
LocalEdges local_graph_pass(const PartitionCell& cell, const PointStore& points, const AnnBuildParams& params,
                            std::uint64_t cell_number, platform::WorkerPool& pool,
                            const std::atomic<bool>* stop = nullptr);

// Every cell's edges, in cell order; cells run in parallel on the pool.
// `first_cell` is the global number of cells[0].
std::vector<LocalEdges> build_local_graphs(std::span<const PartitionCell> cells, const PointStore& points,
                                           const AnnBuildParams& params, std::uint64_t first_cell,
                                           platform::WorkerPool& pool, const std::atomic<bool>* stop = nullptr);

}  // namespace roz::tavex
