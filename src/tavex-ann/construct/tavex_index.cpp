// The build driver: decides which parts an index has, partitions and
// renumbers the points, trains the quantisers and has the graph built.
#include <algorithm>
#include <map>

#include "tavex-ann/construct/tavex_index.h"
#include "tavex-ann/graph/cross_cell_edges.h"
#include "tavex-ann/graph/graph_builder.h"
#include "tavex-ann/graph/random_overlay.h"
#include "tavex-ann/text.h"
#include "vector/distance.h"

namespace roz::tavex {

using text::cat;

namespace {

bool attributes_vary(const PointStore& store) {
  if (store.point_count() < 2) return false;
  for (const auto& column : store.attributes()) {
    if (std::any_of(column.begin(), column.end(), [&](std::uint32_t c) { return c != column[0]; })) return true;
  }
  return false;
}

// One cell per distinct attribute tuple, in tuple order, holding input
// positions in ascending order.
std::vector<PartitionCell> group_cells(const PointStore& store) {
  std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>> groups;
  const auto& columns = store.attributes();
  std::vector<std::uint32_t> tuple(columns.size());
  for (std::uint64_t p = 0; p < store.point_count(); ++p) {
    for (std::size_t c = 0; c < columns.size(); ++c) tuple[c] = columns[c][p];
    groups[tuple].push_back(static_cast<std::uint32_t>(p));
  }
  std::vector<PartitionCell> cells;
  cells.reserve(groups.size());
  for (auto& [codes, points] : groups) cells.push_back({codes, std::move(points)});
  return cells;
}

}  // namespace

Result<TavexIndex> TavexIndex::build(PointStore store, const AnnBuildParams& params, platform::WorkerPool& pool,
                                     const std::atomic<bool>* stop) {
  const std::uint64_t n = store.point_count();
  const std::uint64_t dim = store.dim();
  const std::uint64_t attribute_count = store.attribute_count();
  const bool vary = attributes_vary(store);
  if (n == 0) return invalid_input("cannot build index from empty point store");
  if (auto ok = params.validate(); !ok) return std::unexpected(ok.error());
  const bool inner_product = params.metric == Metric::InnerProduct;
  const bool above_scan = params.scan_threshold == 0 || n > params.scan_threshold;
  if (params.m_greedy != 0 && !inner_product && vary && above_scan && params.sigma_high > params.sigma_low) {
    if (auto ok = check_covering_design(params.covering_strength, attribute_count); !ok) {
      return std::unexpected(ok.error());
    }
  }

  auto cells = group_cells(store);
  std::vector<std::uint64_t> split_order;
  if (attribute_count > 1) {
    split_order = store.attribute_split_order();
  } else {
    for (std::uint64_t c = 0; c < attribute_count; ++c) split_order.push_back(c);
  }

  // Renumber: build order is the concatenation of the cells' input positions.
  std::vector<std::uint32_t> original_ids;
  original_ids.reserve(n);
  for (auto& cell : cells) {
    for (auto& p : cell.points) {
      const auto position = p;
      p = static_cast<std::uint32_t>(original_ids.size());
      original_ids.push_back(position);
    }
  }
  std::vector<float> vectors(n * dim);
  const auto input = store.vectors();
  for (std::uint64_t k = 0; k < n; ++k) {
    std::copy_n(input.begin() + original_ids[k] * dim, dim, vectors.begin() + k * dim);
  }
  AttributeColumns columns(attribute_count, std::vector<std::uint32_t>(n));
  for (std::uint64_t c = 0; c < attribute_count; ++c) {
    for (std::uint64_t k = 0; k < n; ++k) columns[c][k] = store.attributes()[c][original_ids[k]];
  }
  // Cosine points are unit vectors from here on (zero vectors stay zero).
  if (params.metric == Metric::Cosine) vector::distance::normalize(vectors, dim);
  auto renumbered = PointStore::create(std::move(vectors), dim, std::move(columns));
  { [[maybe_unused]] auto released = std::move(store).take_vectors(); }
  if (!renumbered) return std::unexpected(renumbered.error());

  TavexIndex index;
  index.points = std::move(*renumbered);
  index.params = params;
  index.original_ids = std::move(original_ids);
  auto norms = index.points.exact_cosine_norms(params.metric);
  if (!norms) return std::unexpected(norms.error());
  index.norms = std::move(*norms);

  if (!inner_product && (params.binary_oversample != 0 || above_scan)) {
    index.sq8 = Sq8Codes::train(index.points);
  } else {
    auto empty = Sq8Codes::empty(dim);
    if (!empty) return std::unexpected(empty.error());
    index.sq8 = std::move(*empty);
  }
  if (dim == 0) return invalid_input("binary-code dimension must be greater than zero");
  auto binary = !inner_product && params.binary_oversample != 0 ? BinaryCodes::build(index.points.vectors(), dim, pool)
                                                                : BinaryCodes::new_transform(dim);
  if (!binary) return std::unexpected(binary.error());
  index.binary = std::move(*binary);

  index.point_cell.resize(n);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (const auto p : cells[c].points) index.point_cell[p] = static_cast<std::uint32_t>(c);
  }

  auto builder = GraphBuilder::create(n);
  if (!builder) return std::unexpected(builder.error());
  if (inner_product || !above_scan) {
    index.medoids = first_point_medoids(cells);
  } else {
    if (auto ok = add_local_graph_edges(*builder, index.points, cells, params, pool, stop); !ok) {
      return std::unexpected(ok.error());
    }
    index.medoids = centroid_medoids(index.points, cells, params.metric);
  }
  auto tree = PartitionTree::validate(std::move(cells), std::move(split_order), attribute_count, n);
  if (!tree) return std::unexpected(tree.error());
  index.partition = std::move(*tree);

  const bool global = params.global_graph_enabled(n, index.partition.cells.size());
  if (global) {
    {
      auto snapshot = builder->snapshot();
      if (!snapshot) return std::unexpected(snapshot.error());
      const CrossCellInputs inputs{index.points, index.partition, index.medoids, index.point_cell,
                                   index.sq8,    *snapshot,       params};
      if (auto ok = add_cross_cell_edges(*builder, inputs, pool, stop); !ok) return std::unexpected(ok.error());
    }
    add_random_overlay(*builder, n, params.m_random, params.seed);
    if (auto ok = link_medoid_chain(*builder, index.medoids); !ok) return std::unexpected(ok.error());
  }
  auto graph = std::move(*builder).into_csr();
  if (!graph) return std::unexpected(graph.error());
  index.graph = std::move(*graph);
  index.global_medoid = global ? find_global_medoid(index.points, params.metric) : 0;
  return index;
}

bool TavexIndex::remove_point(std::uint32_t point) {
  if (is_removed(point)) return false;
  if (removed.empty()) {
    removed.assign(points.point_count(), 0);
    removed_in_cell.assign(partition.cells.size(), 0);
  }
  removed[point] = 1;
  ++removed_in_cell[point_cell[point]];
  ++removed_count;
  points.erase_vector(point);
  sq8.erase_code(point);
  binary.erase_code(point);
  if (point < norms.size()) norms[point] = 0.0;
  return true;
}

}  // namespace roz::tavex
