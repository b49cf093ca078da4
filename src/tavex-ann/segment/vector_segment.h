// VectorSegment: the byte format in which a built index is persisted.
//
// Seven sections in fixed order (graph 1, sq8 3, binary 4, tree 5, ids 6,
// attrs 7, vectors 8; tag 2 is never used), each a tag byte, a u64 payload
// length, the payload and the BLAKE3-256 of the payload, with nothing before,
// between or after them. Integers are little-endian; arrays are a u64 count
// and packed elements. The encoding of an index is deterministic and its
// length follows from the array lengths alone.
//
// The decoder trusts no count before the bytes it describes are known to be
// present, checks every reservation, reads sections strictly in order and
// reports the first failure; it never reads outside its input. Both
// directions poll an optional cancellation token at most 65536 bytes of
// copying or hashing (or 1024 points) apart. Encoded bytes and everything a
// failed decode held are zeroed before release.
#pragma once

#include <cstdint>
#include <span>

#include "buffer/cancel_token.h"
#include "platform/blake3.h"
#include "tavex-ann/ann_index.h"
#include "tavex-ann/segment/decoded_segment.h"
#include "tavex-ann/segment/segment_error.h"

namespace roz::tavex {

struct VectorSegment {
  // Errors: Inconsistent, AllocationFailed, Cancelled.
  static SegmentResult<WipedVector<std::uint8_t>> encode(const AnnIndex& index,
                                                         const buffer::CancelToken* cancel = nullptr);
  static SegmentResult<DecodedSegment> decode(std::span<const std::uint8_t> bytes,
                                              const buffer::CancelToken* cancel = nullptr);
};

namespace segment {

// The digest of every section: BLAKE3-256 fed in steps of 65536 bytes, the
// token polled before each step and after the last. Only error: Cancelled.
SegmentResult<platform::Blake3Digest> blake3(std::span<const std::uint8_t> bytes, const buffer::CancelToken* cancel);

}  // namespace segment
}  // namespace roz::tavex
