#include "tavex-ann/segment/segment_error.h"

#include "tavex-ann/text.h"

namespace roz::tavex {

using text::cat;

std::string SegmentError::to_string() const {
  switch (kind) {
    case Kind::Tavex:
      return "TAVEX rejected the decoded segment: " + tavex.to_string();
    case Kind::Truncated:
      return "segment truncated in " + name;
    case Kind::TagMismatch:
      return cat("segment section tag mismatch: expected ", first, ", got ", second);
    case Kind::Corrupt:
      return "segment section " + name + " failed its BLAKE3 check (corrupt)";
    case Kind::UnknownMetric:
      return cat("segment metric tag ", first, " unknown");
    case Kind::RehydratedLength:
      return cat("rehydrated vectors length ", first, " != n*dim ", second);
    case Kind::RehydrationFilled:
      return cat("rehydration filled ", first, " of ", second, " vector slots");
    case Kind::Inconsistent:
      return "segment internal inconsistency: " + name;
    case Kind::CountExceedsPayload:
      return "segment count in " + name + " exceeds the available payload";
    case Kind::ValueOutOfRange:
      return "segment value in " + name + " exceeds its supported range";
    case Kind::AllocationFailed:
      return "segment allocation failed in " + name;
    case Kind::TrailingData:
      return "segment has trailing data in " + name;
    case Kind::DuplicateRowId:
      return cat("segment contains duplicate external row id ", first);
    case Kind::SnapshotMismatch:
      return cat("segment snapshot max ", first, " does not match maximum row id ", second);
    case Kind::Cancelled:
      return "segment operation cancelled";
  }
  return {};
}

}  // namespace roz::tavex
