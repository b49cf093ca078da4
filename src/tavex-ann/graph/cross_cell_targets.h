// Cross-cell target ranking: for every member of a list of points (the cell
// medoids, when the global graph links partition cells), the few other
// members nearest to it by the distance of their SQ8 codes.
//
// Row r of the table holds `row_width` list indexes, nearest first (equal
// distances: the lower index first), never r itself and never one index
// twice. Short lists are ranked exhaustively; above the exact-ranking limit
// each row looks at a sample of one member from each of `sample` equal
// strata, drawn from a hash of the stratum, the row and the build seed, so
// the table is the same for every thread count. Each row is written by one
// task; the table is zero-filled by the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/worker_pool.h"
#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/error.h"
#include "tavex-ann/quantize/sq8_codes.h"

namespace roz::tavex {

// Ranks every row of `table` (targets.size() rows of row_width entries). A
// row whose scratch list of `sample` entries cannot be reserved is left as
// it was and sets `failed`.
void rank_cross_cell_targets(std::span<const std::uint32_t> targets, const Sq8Codes& sq8,
                             const AnnBuildParams& params, std::uint64_t row_width, bool exhaustive,
                             std::uint64_t sample, std::span<std::uint32_t> table, std::atomic<bool>& failed,
                             platform::WorkerPool& pool);

// The target cells of every cell: row c holds the `target_count` cells
// whose medoids are nearest to the medoid of c.
struct CrossCellTargets {
  std::vector<std::uint32_t> table;
  std::uint64_t target_count = 0;

  std::span<const std::uint32_t> row(std::uint64_t cell) const {
    return std::span<const std::uint32_t>(table).subspan(cell * target_count, target_count);
  }
};

// `beam` is the per-point budget B = min(n, beam_width); the cell count is
// at least 2.
Result<CrossCellTargets> build_cross_cell_targets(std::span<const std::uint32_t> medoids, std::uint64_t cell_count,
                                                  const Sq8Codes& sq8, const AnnBuildParams& params,
                                                  std::uint64_t beam, platform::WorkerPool& pool);

}  // namespace roz::tavex
