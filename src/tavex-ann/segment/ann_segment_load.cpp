#include "tavex-ann/segment/ann_segment_load.h"

#include <algorithm>

#include "tavex-ann/construct/build_params.h"
#include "tavex-ann/segment/decoded_segment.h"
#include "tavex-ann/segment/vector_segment.h"
#include "tavex-ann/text.h"

namespace roz::tavex {

using text::cat;

namespace {

using Kind = SegmentError::Kind;

AnnSegmentRefusal stale(std::string reason) { return {std::move(reason), false}; }
AnnSegmentRefusal corrupt(std::string reason) { return {std::move(reason), true}; }

std::unexpected<SegmentError> cancelled() { return segment_failure(Kind::Cancelled); }

}  // namespace

SegmentResult<AnnSegmentHeaderCheck> check_ann_segment_header(std::span<const std::uint8_t> record,
                                                              const AnnSegmentTarget& target,
                                                              const buffer::CancelToken* cancel) {
  if (buffer::is_cancelled(cancel)) return cancelled();
  auto header = parse_ann_segment_header(record);
  // The reason reads as the SQL layer displays the error it stands for.
  if (!header) return corrupt("header: invalid value: ANN segment header: " + header.error());
  if (buffer::is_cancelled(cancel)) return cancelled();
  if (header->version != kAnnSegmentFormatVersion) {
    return stale(cat("format v", header->version, " (this binary reads v", kAnnSegmentFormatVersion, ")"));
  }
  if (header->config_fingerprint != AnnBuildParams::fixed(target.metric).fingerprint()) {
    return stale("TAVEX config drift (segment built by another geometry)");
  }
  if (header->metric != static_cast<std::uint8_t>(target.metric) || header->dim != target.dim ||
      header->vector_column != target.vector_column || header->filter_columns != target.filter_columns) {
    return stale("index identity mismatch (column/metric/filter set)");
  }
  return std::move(*header);
}

std::optional<AnnSegmentRefusal> check_ann_segment_stamp(const AnnSegmentHeader& header,
                                                         std::optional<AnnSegmentStamp> current) {
  if (!current || current->root_page != header.root_page || current->root_writer != header.root_writer) {
    return stale("stale: table root stamp changed since the segment was persisted");
  }
  return std::nullopt;
}

SegmentResult<AnnSegmentLoad> load_ann_segment_body(AnnSegmentHeader header, const AnnSegmentChunkReader& read,
                                                    const buffer::CancelToken* cancel) {
  const std::uint32_t n = header.chunk_count;
  if (n == 0) return corrupt("segment has no body chunks");
  WipedVector<std::uint8_t> body;
  std::string reason;
  if (std::uint64_t{n} * kAnnSegmentChunkBytes > body.get().max_size() ||
      !try_reserve(body.get(), std::uint64_t{n} * kAnnSegmentChunkBytes, reason)) {
    return segment_failure(Kind::AllocationFailed, "segment body");
  }
  for (std::uint32_t i = 1; i <= n; ++i) {
    if (i % 256 == 0 && buffer::is_cancelled(cancel)) return cancelled();
    auto chunk = read(i);
    WipedVector<std::uint8_t> value(std::move(chunk.bytes));
    if (chunk.status == AnnSegmentChunk::Status::Cancelled) return cancelled();
    if (chunk.status == AnnSegmentChunk::Status::Missing) return corrupt(cat("missing chunk ", i));
    if (value.empty() || value.size() > kAnnSegmentChunkBytes || (i < n && value.size() != kAnnSegmentChunkBytes)) {
      return corrupt(cat("invalid chunk ", i, " length"));
    }
    body.get().insert(body.get().end(), value.get().begin(), value.get().end());
  }
  auto digest = segment::blake3(body.get(), cancel);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != header.body_digest) return corrupt("segment body BLAKE3 mismatch (corrupt)");

  auto decoded = VectorSegment::decode(body.get(), cancel);
  if (!decoded) {
    const auto kind = decoded.error().kind;
    if (kind == Kind::Cancelled || kind == Kind::AllocationFailed) return std::unexpected(decoded.error());
    return corrupt("segment decode: " + decoded.error().to_string());
  }
  body.wipe();
  if (buffer::is_cancelled(cancel)) return cancelled();
  if (decoded->point_count != header.point_count ||
      decoded->max_row_id != static_cast<std::uint64_t>(header.max_row_id) || decoded->dim != header.dim ||
      decoded->metric != header.metric) {
    return corrupt("segment body disagrees with header identity");
  }
  std::vector<std::uint64_t> sizes;
  for (const auto& dictionary : header.dictionaries) sizes.push_back(dictionary.size());
  auto valid = segment::check_attribute_columns(decoded->attribute_columns, sizes, cancel);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return corrupt("segment attribute codes disagree with header dictionaries");
  auto vectors = std::move(decoded->vectors.get());
  auto index = DecodedSegment::into_index(std::move(*decoded), std::move(vectors));
  if (!index) return corrupt("index assembly: " + index.error().to_string());
  if (buffer::is_cancelled(cancel)) return cancelled();
  return LoadedAnnSegment{std::move(*index), std::move(header.dictionaries), header.body_digest};
}

std::string ann_segment_corrupt_warning(std::string_view table, std::string_view reason) {
  return cat("kestrix-sql: ANN segment for `", table, "` REFUSED as corrupt (", reason,
             "); rebuilding from scan - investigate before re-persisting");
}

}  // namespace roz::tavex
