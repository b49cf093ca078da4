// SegmentError: why a persisted index segment could not be encoded, decoded
// or turned back into an index.
//
// One kind per failure, with the fields its message needs; `to_string`
// produces every message. `Cancelled` has none: callers report their own
// cancellation error, and callers that show errors to users report
// `AllocationFailed` in their own words.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tavex-ann/error.h"

namespace roz::tavex {

struct SegmentError {
  enum class Kind {
    Tavex,
    Truncated,
    TagMismatch,
    Corrupt,
    UnknownMetric,
    RehydratedLength,
    RehydrationFilled,
    Inconsistent,
    CountExceedsPayload,
    ValueOutOfRange,
    AllocationFailed,
    TrailingData,
    DuplicateRowId,
    SnapshotMismatch,
    Cancelled,
  };

  Kind kind;
  TavexError tavex{};  // Tavex
  // The section, field or allocation named (Truncated, Corrupt,
  // CountExceedsPayload, ValueOutOfRange, AllocationFailed, TrailingData),
  // or the fixed text of Inconsistent.
  std::string name;
  // TagMismatch: expected, found; UnknownMetric: the byte; RehydratedLength:
  // length, n * dim; RehydrationFilled: filled, point count; DuplicateRowId:
  // the id; SnapshotMismatch: stored max, largest found.
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  static SegmentError of(Kind kind, std::string name = {}) { return {kind, {}, std::move(name)}; }
  static SegmentError values(Kind kind, std::uint64_t first, std::uint64_t second = 0) {
    return {kind, {}, {}, first, second};
  }
  static SegmentError wrap(TavexError error) { return {Kind::Tavex, std::move(error)}; }

  std::string to_string() const;
  bool operator==(const SegmentError&) const = default;
};

template <typename T>
using SegmentResult = std::expected<T, SegmentError>;

inline std::unexpected<SegmentError> segment_failure(SegmentError::Kind kind, std::string name = {}) {
  return std::unexpected(SegmentError::of(kind, std::move(name)));
}

}  // namespace roz::tavex
