// The plaintext of a sealed ANN segment, before sealing: the region's
// content fingerprint (32 bytes), the fingerprint of the index build
// settings (32 bytes), the kind dictionary as a u32 count K and K entries
// in code order (u32 length, UTF-8 kind, u32 code), and then the vector
// segment of the index; integers little-endian.
//
// The decoder trusts nothing: K must be at least 1 and fit the bytes left
// at 8 bytes an entry, the i-th entry must carry code i and a kind not seen
// before, and the index's attribute codes must lie inside the dictionary.
// Segment errors convert to the engine's errors in one place.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>

#include "buffer/cancel_token.h"
#include "mem/memory_error.h"
#include "platform/secret.h"
#include "tavex-ann/segment/decoded_segment.h"
#include "tavex-ann/segment/segment_error.h"

namespace roz::mem {

using KindCodes = std::unordered_map<std::string, std::uint32_t>;

// Cancellation, an allocation that failed, or any other segment failure.
MemoryError segment_error_to_memory_error(const tavex::SegmentError& error);

// Checks the token before the entries and before each entry.
std::expected<platform::SecretBuffer, MemoryError> encode_sealed_inner(
    const std::array<std::uint8_t, 32>& content_fingerprint, const std::array<std::uint8_t, 32>& config_fingerprint,
    const KindCodes& kinds, std::span<const std::uint8_t> segment, const buffer::CancelToken* cancel);

struct SealedInner {
  std::array<std::uint8_t, 32> content_fingerprint{};
  std::array<std::uint8_t, 32> config_fingerprint{};
  KindCodes kinds;
  tavex::DecodedSegment segment;
};

struct InnerParseFailure {};

// A parse failure of the framing or the dictionary, or the segment's own
// error (Cancelled when the token trips).
std::expected<SealedInner, std::variant<InnerParseFailure, tavex::SegmentError>> decode_sealed_inner(
    std::span<const std::uint8_t> plaintext, const buffer::CancelToken* cancel);

}  // namespace roz::mem
