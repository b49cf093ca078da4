#include "tavex-ann/graph/graph_builder.h"

#include <algorithm>
#include <limits>

#include "tavex-ann/distance/order_key.h"
#include "tavex-ann/graph/local_graph.h"
#include "tavex-ann/text.h"
#include "vector/distance.h"

namespace roz::tavex {

using text::cat;

namespace {

// The point of `ids` nearest to `centroid`; equal distances keep the earlier.
std::uint32_t nearest_to(const std::vector<float>& centroid, std::span<const std::uint32_t> ids,
                         const PointStore& points, vector::Metric metric) {
  std::uint32_t best = ids[0];
  std::uint32_t best_key = order_key(vector::distance::between(metric, centroid, points.vector(best)));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::uint32_t key = order_key(vector::distance::between(metric, centroid, points.vector(ids[i])));
    if (key < best_key) {
      best = ids[i];
      best_key = key;
    }
  }
  return best;
}

}  // namespace

std::unexpected<TavexError> outside_builder_range(std::uint64_t node, std::uint64_t n) {
  return invalid_input(cat("graph node ", node, " is outside the builder's ", n, "-node range"));
}

Result<GraphBuilder> GraphBuilder::create(std::uint64_t n) {
  if (n >= (std::uint64_t{1} << 32)) return overflow("graph node count exceeds the u32 identifier space");
  GraphBuilder builder;
  std::string reason;
  if (!try_resize(builder.rows_, n, reason)) return overflow(cat("cannot allocate graph builder: ", reason));
  return builder;
}

template <typename RowSource>
Result<CsrGraph> GraphBuilder::convert(RowSource&& take_row) const {
  const std::uint64_t n = rows_.size();
  if (n >= (std::uint64_t{1} << 32)) return overflow("graph node count exceeds the u32 identifier space");
  CsrGraph graph;
  std::string reason;
  if (!try_reserve(graph.offsets_, n + 1, reason)) return overflow(cat("cannot allocate graph offsets: ", reason));
  std::uint64_t processed = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> row;
    if (!take_row(i, row, reason)) return overflow(cat("cannot allocate graph snapshot row: ", reason));
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    for (const auto v : row) {
      if (v >= n) return invalid_input(cat("graph node ", i, " has out-of-range neighbor ", v, " for ", n, " nodes"));
    }
    if (!try_allocation([&] { graph.neighbors_.insert(graph.neighbors_.end(), row.begin(), row.end()); }, reason)) {
      return overflow(cat("cannot allocate graph neighbors: ", reason));
    }
    if (graph.neighbors_.size() > 4294967295ULL) return overflow("graph edge count exceeds the u32 CSR offset space");
    graph.offsets_.push_back(static_cast<std::uint32_t>(graph.neighbors_.size()));
    ++processed;
  }
  if (processed != n) return invalid_format(cat("graph builder produced ", processed, " rows; expected ", n));
  graph.node_count_ = n;
  return graph;
}

Result<CsrGraph> GraphBuilder::snapshot() const {
  return convert([this](std::uint64_t i, std::vector<std::uint32_t>& row, std::string& reason) {
    return try_allocation([&] { row = rows_[i]; }, reason);
  });
}

Result<CsrGraph> GraphBuilder::into_csr() && {
  auto graph = convert([this](std::uint64_t i, std::vector<std::uint32_t>& row, std::string&) {
    row = std::move(rows_[i]);
    return true;
  });
  rows_.clear();
  return graph;
}

Result<void> add_local_graph_edges(GraphBuilder& builder, const PointStore& points,
                                   std::span<const PartitionCell> cells, const AnnBuildParams& params,
                                   platform::WorkerPool& pool, const std::atomic<bool>* stop) {
  const auto results = build_local_graphs(cells, points, params, 0, pool, stop);
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return invalid_input("index build stopped");
  const std::uint64_t n = builder.node_count();
  for (const auto& edges : results) {
    for (const auto& [source, target] : edges) {
      if (source >= n) return outside_builder_range(source, n);
      if (target >= n) return outside_builder_range(target, n);
      builder.push(source, target);
    }
  }
  return {};
}

std::vector<std::uint32_t> first_point_medoids(std::span<const PartitionCell> cells) {
  std::vector<std::uint32_t> medoids;
  medoids.reserve(cells.size());
  for (const auto& cell : cells) medoids.push_back(cell.points.front());
  return medoids;
}

std::vector<float> cell_centroid(std::span<const std::uint32_t> ids, const PointStore& points) {
  const std::uint64_t d = points.dim();
  std::vector<double> sums(d, 0.0);
  for (const auto id : ids) {
    const auto v = points.vector(id);
    for (std::uint64_t j = 0; j < d; ++j) sums[j] += static_cast<double>(v[j]);
  }
  const double inverse = 1.0 / static_cast<double>(ids.size());
  std::vector<float> centroid(d);
  for (std::uint64_t j = 0; j < d; ++j) centroid[j] = static_cast<float>(sums[j] * inverse);
  return centroid;
}

std::vector<std::uint32_t> centroid_medoids(const PointStore& points, std::span<const PartitionCell> cells,
                                            vector::Metric metric) {
  std::vector<std::uint32_t> medoids;
  medoids.reserve(cells.size());
  for (const auto& cell : cells) {
    if (cell.points.size() == 1) {
      medoids.push_back(cell.points[0]);
    } else {
      medoids.push_back(nearest_to(cell_centroid(cell.points, points), cell.points, points, metric));
    }
  }
  return medoids;
}

Result<void> link_medoid_chain(GraphBuilder& builder, std::span<const std::uint32_t> medoids) {
  const std::uint64_t n = builder.node_count();
  for (std::size_t i = 0; i + 1 < medoids.size(); ++i) {
    const std::uint32_t a = medoids[i], b = medoids[i + 1];
    if (a >= n) return outside_builder_range(a, n);
    if (b >= n) return outside_builder_range(b, n);
    builder.push(a, b);
    builder.push(b, a);
  }
  return {};
}

std::uint32_t find_global_medoid(const PointStore& points, vector::Metric metric) {
  if (points.point_count() <= 1) return 0;
  std::vector<std::uint32_t> all(points.point_count());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint32_t>(i);
  return nearest_to(cell_centroid(all, points), all, points, metric);
}

}  // namespace roz::tavex
