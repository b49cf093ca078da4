// The reassembly of a decoded segment: every part is recomputed or checked
// against what a build from the same vectors with the fixed settings would
// give, in a fixed order, and the first violation is reported.
#include "tavex-ann/segment/decoded_segment.h"

#include <algorithm>
#include <bit>

#include "tavex-ann/text.h"
#include "vector/distance.h"

namespace roz::tavex {

using text::cat;

namespace {

using Kind = SegmentError::Kind;

constexpr std::uint64_t kCodeStep = 16384;

std::unexpected<SegmentError> rejected(std::string message) {
  return std::unexpected(SegmentError::wrap(TavexError::invalid_format(std::move(message))));
}

std::unexpected<SegmentError> rejected(const TavexError& error) {
  return std::unexpected(SegmentError::wrap(error));
}

// Float arrays equal value for value (a NaN equals nothing).
bool same_floats(std::span<const float> a, std::span<const float> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](float x, float y) { return x == y; });
}

bool same_sq8(const Sq8Codes& a, const Sq8Codes& b) {
  return std::ranges::equal(a.codes(), b.codes()) && same_floats(a.mins(), b.mins()) &&
         same_floats(a.scales(), b.scales());
}

bool same_binary(const BinaryCodes& a, const BinaryCodes& b) {
  return std::ranges::equal(a.words(), b.words()) && a.code_words() == b.code_words() &&
         same_floats(a.signs(), b.signs()) && a.block_size() == b.block_size();
}

// Medoids, cell membership and cell tuples (steps 12 to 16).
Result<void> check_cells(const DecodedSegment& d, const PointStore& points, bool scan_only) {
  const std::uint64_t n = points.point_count();
  const auto& cells = d.partition.cells;
  if (d.medoids.size() != cells.size()) {
    return invalid_format(cat("medoid count ", d.medoids.size(), " must equal partition cell count ", cells.size()));
  }
  if (d.global_medoid >= n) {
    return invalid_format(cat("global medoid ", d.global_medoid, " is out of range for ", n, " points"));
  }
  if (d.point_cell.size() != n || d.original_ids.size() != n) {
    return invalid_format(cat("point-cell/original-id lengths (", d.point_cell.size(), "/", d.original_ids.size(),
                              ") must both equal point count ", n));
  }
  std::vector<std::uint8_t> seen(n, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t v = d.original_ids[i];
    if (v >= n || seen[v]) {
      return invalid_format(cat("original_ids must be a permutation of 0..", n, "; invalid value ", v,
                                " at internal point ", i));
    }
    seen[v] = 1;
  }
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto& cell = cells[c];
    const std::uint32_t medoid = d.medoids[c];
    if (!std::binary_search(cell.points.begin(), cell.points.end(), medoid)) {
      return invalid_format(cat("medoid ", medoid, " does not belong to partition cell ", c));
    }
    if (scan_only && medoid != cell.points.front()) {
      return invalid_format(cat("scan-only medoid for partition cell ", c, " must be its deterministic first point ",
                                cell.points.front()));
    }
    for (const auto p : cell.points) {
      if (d.point_cell[p] != c) {
        return invalid_format(cat("point_cell maps point ", p, " to cell ", d.point_cell[p], ", expected ", c));
      }
      for (std::size_t k = 0; k < cell.codes.size(); ++k) {
        if (points.attribute_code(k, p) != cell.codes[k]) {
          return invalid_format(cat("point ", p, " attribute ", k, " does not match partition cell ", c));
        }
      }
    }
  }
  return {};
}

}  // namespace

SegmentResult<AnnIndex> DecodedSegment::into_index(DecodedSegment decoded, std::vector<float> vectors) {
  // The segment's own copy is never used; it goes (zeroed) with `decoded`.
  decoded.vectors.wipe();
  const std::uint64_t d = decoded.dim;
  auto store = PointStore::create(std::move(vectors), d, std::move(decoded.attribute_columns));
  if (!store) return rejected(store.error());
  const auto metric = static_cast<Metric>(decoded.metric);
  const auto params = AnnBuildParams::fixed(metric);
  if (auto ok = params.validate(); !ok) return rejected(ok.error());
  const std::uint64_t n = store->point_count();
  const bool scan_only = metric == Metric::InnerProduct || (params.scan_threshold != 0 && n <= params.scan_threshold);
  if (n == 0) return rejected("a TAVEX index cannot contain zero points");
  if (decoded.partition.attribute_count != store->attribute_count()) {
    return rejected(cat("partition attribute count ", decoded.partition.attribute_count,
                        " does not match point-store attribute count ", store->attribute_count()));
  }
  if (decoded.partition.cells.empty()) return rejected("a nonempty TAVEX index must contain at least one partition cell");
  if (decoded.graph.node_count() != n) {
    return rejected(cat("graph node count ", decoded.graph.node_count(), " must equal point count ", n));
  }
  const std::uint64_t expected_codes = scan_only ? 0 : n;
  if (decoded.sq8.dim() != d || decoded.sq8.coded_points() != expected_codes) {
    return rejected(cat("SQ8 shape (", decoded.sq8.coded_points(), ", ", decoded.sq8.dim(),
                        ") must have dimension ", d, " and ", expected_codes, " point codes for this configuration"));
  }
  if (decoded.binary.dim() != d) {
    return rejected(cat("binary-code dimension ", decoded.binary.dim(), " must equal point-store dimension ", d));
  }
  if (decoded.binary.coded_points() != 0) {
    return rejected(cat("binary-code point count ", decoded.binary.coded_points(), " must equal 0 for this configuration"));
  }
  auto norms = store->exact_cosine_norms(metric);
  if (!norms) return rejected(norms.error());
  Sq8Codes sq8;
  if (scan_only) {
    auto empty = Sq8Codes::empty(d);
    if (!empty) return rejected(empty.error());
    sq8 = std::move(*empty);
  } else {
    sq8 = Sq8Codes::train(*store);
  }
  if (!same_sq8(sq8, decoded.sq8)) return rejected("SQ8 codes or metadata do not match the persisted point store");
  auto binary = BinaryCodes::new_transform(d);
  if (!binary) return rejected(binary.error());
  if (!same_binary(*binary, decoded.binary)) {
    return rejected("binary codes or transform metadata do not match the persisted point store");
  }
  if (auto ok = check_cells(decoded, *store, scan_only); !ok) return rejected(ok.error());
  if (decoded.global_medoid != 0) {
    return rejected("an index without global graph traversal must use deterministic global_medoid 0");
  }
  if (auto ok = check_graph_rows(decoded.graph, "graph"); !ok) return rejected(ok.error());
  if (auto ok = check_local_graphs(decoded.graph, decoded.partition.cells, decoded.medoids, !scan_only); !ok) {
    return rejected(ok.error());
  }
  if (!scan_only) {
    if (auto ok = check_local_only_edges(decoded.graph, decoded.point_cell); !ok) return rejected(ok.error());
  } else if (!decoded.graph.neighbors().empty()) {
    return rejected("an exact/scan-only index must not persist unused graph edges");
  }

  TavexIndex index;
  index.points = std::move(*store);
  index.partition = std::move(decoded.partition);
  index.graph = std::move(decoded.graph);
  index.medoids = std::move(decoded.medoids);
  index.point_cell = std::move(decoded.point_cell);
  index.original_ids = std::move(decoded.original_ids);
  index.sq8 = std::move(decoded.sq8);
  index.binary = std::move(decoded.binary);
  index.norms = std::move(*norms);
  index.params = params;
  index.global_medoid = decoded.global_medoid;
  return AnnIndex(std::move(index), std::move(decoded.row_ids), decoded.max_row_id, decoded.dim, metric);
}

SegmentResult<AnnIndex> DecodedSegment::rehydrate(DecodedSegment decoded, std::vector<float> vectors,
                                                  std::uint64_t filled) {
  // Decrypted embeddings: zeroed on every way out, not only by the build.
  WipedVector<float> owned(std::move(vectors));
  if (filled != decoded.point_count) {
    return std::unexpected(SegmentError::values(Kind::RehydrationFilled, filled, decoded.point_count));
  }
  std::uint64_t slots = 0;
  if (__builtin_mul_overflow(filled, std::uint64_t{decoded.dim}, &slots) || owned.size() != slots) {
    return std::unexpected(SegmentError::values(Kind::RehydratedLength, owned.size(), slots));
  }
  if (decoded.metric == static_cast<std::uint8_t>(Metric::Cosine) && decoded.dim != 0) {
    vector::distance::normalize(owned.get(), decoded.dim);
  }
  return into_index(std::move(decoded), std::move(owned.get()));
}

namespace segment {

std::unordered_map<std::uint64_t, std::uint32_t> row_positions(std::span<const std::uint64_t> row_ids) {
  std::unordered_map<std::uint64_t, std::uint32_t> positions;
  positions.reserve(row_ids.size());
  for (std::size_t i = 0; i < row_ids.size(); ++i) positions[row_ids[i]] = static_cast<std::uint32_t>(i);
  return positions;
}

SegmentResult<bool> check_attribute_columns(const AttributeColumns& columns,
                                            std::span<const std::uint64_t> dictionary_sizes,
                                            const buffer::CancelToken* cancel) {
  if (buffer::is_cancelled(cancel)) return segment_failure(Kind::Cancelled);
  // With no dictionaries the index holds one column of zeros.
  const bool bare = dictionary_sizes.empty();
  auto answer = [&](bool valid) -> SegmentResult<bool> {
    if (buffer::is_cancelled(cancel)) return segment_failure(Kind::Cancelled);
    return valid;
  };
  if (columns.size() != (bare ? 1 : dictionary_sizes.size())) return answer(false);
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const std::uint64_t bound = bare ? 1 : dictionary_sizes[j];
    const auto& column = columns[j];
    for (std::size_t begin = 0; begin < column.size(); begin += kCodeStep) {
      if (buffer::is_cancelled(cancel)) return segment_failure(Kind::Cancelled);
      const std::size_t end = std::min<std::size_t>(column.size(), begin + kCodeStep);
      for (std::size_t i = begin; i < end; ++i) {
        if (column[i] >= bound) return answer(false);
      }
    }
  }
  return answer(true);
}

}  // namespace segment
}  // namespace roz::tavex
