// The persisted ANN segment of a table: a header record that identifies
// what was indexed and how, and the index's VectorSegment image (the body)
// cut into chunks.
//
// The segment lives in the hidden table "__annseg_{table}": key 0 (four
// big-endian bytes) holds the header, keys 1 to N the body in order, every
// chunk but the last exactly 1 MiB and the last 1 byte to 1 MiB. The header
// is little-endian and packed: magic "ANNSEG\0", format version 4, the build
// settings' fingerprint, dimension, metric, point count, largest row id, the
// data table's root stamp, the vector column, the filter columns with one
// dictionary each (entry i carries code i), the content fingerprint, the
// body digest, the chunk count, the writer string and, last, the BLAKE3-256
// of every byte before it. The parser verifies that digest before it reads
// any field and bounds every count by the bytes left before reserving.
// Reading and writing the hidden table is the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace roz::tavex {

inline constexpr std::uint16_t kAnnSegmentFormatVersion = 4;
inline constexpr std::uint64_t kAnnSegmentChunkBytes = std::uint64_t{1} << 20;
inline constexpr std::string_view kAnnSegmentWriter = "kestrix-sql 2.7.0";

// One value of a filter column: its key in the column's dictionary and the
// code the index stores for it.
struct AnnSegmentEntry {
  std::vector<std::uint8_t> key;
  std::uint32_t code = 0;

  bool operator==(const AnnSegmentEntry&) const = default;
};

// Entries in ascending code order, codes 0 to E - 1, keys distinct.
using AnnSegmentDictionary = std::vector<AnnSegmentEntry>;

struct AnnSegmentHeader {
  std::uint16_t version = kAnnSegmentFormatVersion;
  std::array<std::uint8_t, 32> config_fingerprint{};
  std::uint16_t dim = 0;
  std::uint8_t metric = 0;
  std::uint64_t point_count = 0;
  std::int64_t max_row_id = 0;
  std::uint64_t root_page = 0;    // the data table's root page id when the rows were read
  std::uint64_t root_writer = 0;  // the writer transaction id in that page's header
  std::uint32_t vector_column = 0;
  std::vector<std::uint32_t> filter_columns;
  std::vector<AnnSegmentDictionary> dictionaries;  // one per filter column, same order
  std::array<std::uint8_t, 32> content_fingerprint{};
  std::array<std::uint8_t, 32> body_digest{};
  std::uint32_t chunk_count = 0;
  std::string writer{kAnnSegmentWriter};

  bool operator==(const AnnSegmentHeader&) const = default;
};

// The header record, self digest included.
std::vector<std::uint8_t> encode_ann_segment(const AnnSegmentHeader& header);

// The header of a record, or the detail of its first defect ("truncated",
// "self-hash mismatch (corrupt)", "bad magic", ...).
std::expected<AnnSegmentHeader, std::string> parse_ann_segment_header(std::span<const std::uint8_t> record);

// "__annseg_" and the table's stored name.
std::string ann_segment_table_name(std::string_view table);

// The key of chunk `chunk` (0 is the header): big-endian, so key order is
// chunk order.
std::array<std::uint8_t, 4> ann_segment_chunk_key(std::uint32_t chunk);

// ceil(body length / 1 MiB).
std::uint64_t ann_segment_chunk_count(std::uint64_t body_length);

// Body chunk `chunk` (from 1): bytes [(chunk - 1) MiB, min(chunk MiB, length)).
std::span<const std::uint8_t> ann_segment_chunk(std::span<const std::uint8_t> body, std::uint32_t chunk);

}  // namespace roz::tavex
