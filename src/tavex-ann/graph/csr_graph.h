// CsrGraph: a proximity graph in compressed sparse row form.
//
// `offsets` has node_count + 1 entries, starts at 0, never decreases and
// ends at the length of `neighbors`; the row of node i is neighbors[offsets[i]
// .. offsets[i + 1]). IDs and offsets are u32, so a graph has fewer than 2^32
// nodes and at most 2^32 - 1 stored edges. A checked graph has strictly
// ascending rows without self-edges. Persisted graphs are untrusted and are
// accepted only through `from_parts` and the checks below.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tavex-ann/error.h"
#include "tavex-ann/partition/partition_tree.h"

namespace roz::tavex {

class CsrGraph {
 public:
  CsrGraph() : offsets_{0} {}
  static Result<CsrGraph> from_parts(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> neighbors,
                                     std::uint64_t node_count);

  std::uint64_t node_count() const { return node_count_; }
  std::span<const std::uint32_t> offsets() const { return offsets_; }
  std::span<const std::uint32_t> neighbors() const { return neighbors_; }
  std::span<const std::uint32_t> row(std::uint32_t node) const {
    return std::span<const std::uint32_t>(neighbors_.data() + offsets_[node], offsets_[node + 1] - offsets_[node]);
  }

  bool operator==(const CsrGraph&) const = default;

 private:
  friend class GraphBuilder;

  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> neighbors_;
  std::uint64_t node_count_ = 0;
};

// Every row strictly ascending, without its own node.
Result<void> check_graph_rows(const CsrGraph& graph, std::string_view label);

// Every cell a contiguous ID range; with `check_reachability`, every point of
// a cell reachable from its medoid along edges inside the cell.
Result<void> check_local_graphs(const CsrGraph& graph, std::span<const PartitionCell> cells,
                                std::span<const std::uint32_t> medoids, bool check_reachability);

// No edge joins points of different cells.
Result<void> check_local_only_edges(const CsrGraph& graph, std::span<const std::uint32_t> point_cell);

}  // namespace roz::tavex
