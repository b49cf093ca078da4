// Loading and verifying a persisted ANN segment, over byte chunks that the
// caller reads from the segment's hidden table.
//
// A load is three checks in order, each of which may refuse the segment:
// `check_ann_segment_header` parses chunk 0 and compares what it identifies
// with the index wanted (format version, settings fingerprint, column,
// metric, dimension, filter columns); the caller then compares the data
// table's current root stamp with `check_ann_segment_stamp`; and
// `load_ann_segment_body` reads chunks 1 to N through the reader, checks the
// body digest, decodes, compares the body with the header and reassembles
// the index. A refusal is either stale (intact, but for something else: the
// caller rebuilds silently) or corrupt (damaged: the caller prints
// `ann_segment_corrupt_warning` and rebuilds). Errors are only Cancelled
// and AllocationFailed. Every chunk buffer and the assembled body are
// zeroed before release.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "buffer/cancel_token.h"
#include "platform/blake3.h"
#include "tavex-ann/ann_index.h"
#include "tavex-ann/segment/ann_segment_header.h"
#include "tavex-ann/segment/segment_error.h"

namespace roz::tavex {

// The index a load is for.
struct AnnSegmentTarget {
  std::vector<std::uint32_t> filter_columns;  // positions, in the index's order
  std::uint32_t vector_column = 0;
  std::uint16_t dim = 0;
  Metric metric = Metric::L2;
};

struct AnnSegmentRefusal {
  std::string reason;
  bool corrupt = false;

  bool operator==(const AnnSegmentRefusal&) const = default;
};

// A table root stamp: the root page id of the data table's B-tree and the
// writer transaction id in that page's header.
struct AnnSegmentStamp {
  std::uint64_t root_page = 0;
  std::uint64_t root_writer = 0;
};

using AnnSegmentHeaderCheck = std::variant<AnnSegmentHeader, AnnSegmentRefusal>;

// Parses chunk 0 and checks the identity fields against `target`.
SegmentResult<AnnSegmentHeaderCheck> check_ann_segment_header(std::span<const std::uint8_t> record,
                                                              const AnnSegmentTarget& target,
                                                              const buffer::CancelToken* cancel);

// A stale refusal unless the table exists with the stamp the header records.
std::optional<AnnSegmentRefusal> check_ann_segment_stamp(const AnnSegmentHeader& header,
                                                         std::optional<AnnSegmentStamp> current);

// What the reader found under one chunk key.
struct AnnSegmentChunk {
  enum class Status { Found, Missing, Cancelled };

  Status status = Status::Missing;
  std::vector<std::uint8_t> bytes;  // Found: the value, zeroed by the loader once copied
};

using AnnSegmentChunkReader = std::function<AnnSegmentChunk(std::uint32_t chunk)>;

struct LoadedAnnSegment {
  AnnIndex index;
  std::vector<AnnSegmentDictionary> dictionaries;  // from the header, one per filter column
  platform::Blake3Digest body_digest{};
};

using AnnSegmentLoad = std::variant<LoadedAnnSegment, AnnSegmentRefusal>;

// Reads, checks and reassembles the body of a header that passed both
// checks above. The token is polled before chunks 256, 512, ..., inside the
// digest and the decoder, and between the steps.
SegmentResult<AnnSegmentLoad> load_ann_segment_body(AnnSegmentHeader header, const AnnSegmentChunkReader& read,
                                                    const buffer::CancelToken* cancel);

// The one line a corrupt refusal prints to standard error (no newline).
std::string ann_segment_corrupt_warning(std::string_view table, std::string_view reason);

}  // namespace roz::tavex
