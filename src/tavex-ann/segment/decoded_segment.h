// DecodedSegment: the parts of a persisted index, each checked on its own by
// the segment decoder, and their reassembly into a working index.
//
// Reassembly proves that every part is exactly what `AnnIndex::build` would
// have made from the given vectors with the fixed settings of the segment's
// metric: it retrains the SQ8 codes and the binary transform and compares
// them, and checks medoids, cells, the point-cell map and the graph, but
// never rebuilds the graph. A segment that fails is reported; callers then
// rebuild from their rows. Both reassembly operations consume the segment
// and the vectors; on failure the vectors, the codes and the segment's own
// vector array are zeroed before release, whatever step failed.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "buffer/cancel_token.h"
#include "tavex-ann/ann_index.h"
#include "tavex-ann/segment/segment_error.h"

namespace roz::tavex {

struct DecodedSegment {
  CsrGraph graph;
  Sq8Codes sq8;
  BinaryCodes binary;
  PartitionTree partition;
  std::vector<std::uint32_t> medoids;
  std::vector<std::uint32_t> point_cell;
  std::vector<std::uint32_t> original_ids;
  std::vector<std::uint64_t> row_ids;
  AttributeColumns attribute_columns;
  WipedVector<float> vectors;  // point-major, in internal point order
  std::uint64_t max_row_id = 0;
  std::uint64_t point_count = 0;
  std::uint32_t global_medoid = 0;
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;

  // The index of these parts over `vectors` (flat, internal point order).
  static SegmentResult<AnnIndex> into_index(DecodedSegment decoded, std::vector<float> vectors);
  // The same for vectors the caller placed itself (`filled` slots of them);
  // cosine vectors are normalised first.
  static SegmentResult<AnnIndex> rehydrate(DecodedSegment decoded, std::vector<float> vectors, std::uint64_t filled);
};

namespace segment {

// Row id -> position in `row_ids`; of repeated ids the later position wins.
std::unordered_map<std::uint64_t, std::uint32_t> row_positions(std::span<const std::uint64_t> row_ids);

// Whether every code of column j is below dictionary_sizes[j] (with no
// sizes: exactly one column, all zeros); only error: Cancelled.
SegmentResult<bool> check_attribute_columns(const AttributeColumns& columns,
                                            std::span<const std::uint64_t> dictionary_sizes,
                                            const buffer::CancelToken* cancel);

}  // namespace segment
}  // namespace roz::tavex
