#include "tavex-ann/graph/csr_graph.h"

#include <algorithm>

#include "platform/fatal.h"
#include "tavex-ann/text.h"

namespace roz::tavex {

using text::cat;

Result<CsrGraph> CsrGraph::from_parts(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> neighbors,
                                      std::uint64_t node_count) {
  if (node_count >= (std::uint64_t{1} << 32)) return overflow("graph node count exceeds the u32 identifier space");
  if (offsets.size() != node_count + 1) {
    return invalid_format(cat("graph has ", offsets.size(), " offsets; expected ", node_count + 1));
  }
  if (neighbors.size() > 4294967295ULL) return overflow("graph edge count exceeds the u32 CSR offset space");
  if (offsets[0] != 0) return invalid_format("graph offsets must start at zero");
  for (std::uint64_t i = 0; i < node_count; ++i) {
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > neighbors.size()) {
      return invalid_format(cat("graph offsets at node ", i, " are not monotone and within neighbor storage"));
    }
  }
  if (offsets[node_count] != neighbors.size()) {
    return invalid_format(cat("graph final offset must equal neighbor count ", neighbors.size()));
  }
  for (const auto id : neighbors) {
    if (id >= node_count) {
      return invalid_format(cat("graph contains out-of-range neighbor ", id, " for ", node_count, " nodes"));
    }
  }
  CsrGraph graph;
  graph.offsets_ = std::move(offsets);
  graph.neighbors_ = std::move(neighbors);
  graph.node_count_ = node_count;
  return graph;
}

Result<void> check_graph_rows(const CsrGraph& graph, std::string_view label) {
  for (std::uint64_t i = 0; i < graph.node_count(); ++i) {
    const auto row = graph.row(static_cast<std::uint32_t>(i));
    if (!row.empty()) {
      // Binary search as if the row were ascending; a disordered row may
      // hide its self-edge and is then reported by the order rule below.
      std::size_t base = 0, size = row.size();
      while (size > 1) {
        const std::size_t half = size / 2;
        if (row[base + half] <= i) base += half;
        size -= half;
      }
      if (row[base] == i) return invalid_format(cat(label, " contains a self-edge at point ", i));
    }
    for (std::size_t k = 1; k < row.size(); ++k) {
      if (row[k - 1] >= row[k]) {
        return invalid_format(cat(label, " neighbors for point ", i, " must be strictly increasing"));
      }
    }
  }
  return {};
}

Result<void> check_local_graphs(const CsrGraph& graph, std::span<const PartitionCell> cells,
                                std::span<const std::uint32_t> medoids, bool check_reachability) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& points = cells[c].points;
    for (std::size_t k = 1; k < points.size(); ++k) {
      if (points[k - 1] == 0xFFFFFFFFu || points[k] != points[k - 1] + 1) {
        return invalid_format(
            cat("partition cell ", c, " point IDs must form one contiguous range for local graph slicing"));
      }
    }
  }
  if (!check_reachability) return {};
  platform::check(medoids.size() == cells.size(), "check_local_graphs: one medoid per cell");
  std::vector<std::uint8_t> visited(graph.node_count(), 0);
  std::vector<std::uint32_t> stack;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& points = cells[c].points;
    if (points.empty()) return invalid_format(cat("partition cell ", c, " is empty during local graph validation"));
    const std::uint32_t first = points.front();
    const std::uint32_t last = points.back();
    const std::uint32_t medoid = medoids[c];
    platform::check(medoid < graph.node_count(), "check_local_graphs: medoid must be a node");
    std::uint64_t reached = 1;
    visited[medoid] = 1;
    stack.assign(1, medoid);
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      const auto row = graph.row(u);
      const auto lo = std::lower_bound(row.begin(), row.end(), first);
      const auto hi = std::upper_bound(lo, row.end(), last);
      for (auto it = lo; it != hi; ++it) {
        if (!visited[*it]) {
          visited[*it] = 1;
          ++reached;
          stack.push_back(*it);
        }
      }
    }
    if (reached != points.size()) {
      return invalid_format(
          cat("local graph reaches ", reached, " of ", points.size(), " points in partition cell ", c));
    }
  }
  return {};
}

Result<void> check_local_only_edges(const CsrGraph& graph, std::span<const std::uint32_t> point_cell) {
  platform::check(point_cell.size() == graph.node_count(), "check_local_only_edges: one cell per node");
  for (std::uint64_t i = 0; i < graph.node_count(); ++i) {
    for (const auto j : graph.row(static_cast<std::uint32_t>(i))) {
      if (point_cell[j] != point_cell[i]) {
        return invalid_format(cat("local-only graph edge ", i, "->", j, " crosses partition cells"));
      }
    }
  }
  return {};
}

}  // namespace roz::tavex
