#include "mem/sealed_segment_inner.h"

#include <algorithm>
#include <vector>

#include "platform/bytes.h"
#include "sql/types/utf8.h"
#include "tavex-ann/segment/vector_segment.h"

namespace roz::mem {
namespace {

using Kind = tavex::SegmentError::Kind;

void put_u32(platform::SecretBuffer& out, std::uint32_t v) {
  std::uint8_t b[4];
  platform::store_le<std::uint32_t>(b, 0, v);
  out.insert(out.end(), b, b + 4);
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) { return platform::load_le<std::uint32_t>(b, at); }

}  // namespace

MemoryError segment_error_to_memory_error(const tavex::SegmentError& error) {
  switch (error.kind) {
    case Kind::Cancelled: return MemoryError::interrupted();
    case Kind::AllocationFailed: return MemoryError::invalid("ANN segment allocation failed in " + error.name);
    default: return MemoryError::invalid("ANN segment operation failed: " + error.to_string());
  }
}

std::expected<platform::SecretBuffer, MemoryError> encode_sealed_inner(
    const std::array<std::uint8_t, 32>& content_fingerprint, const std::array<std::uint8_t, 32>& config_fingerprint,
    const KindCodes& kinds, std::span<const std::uint8_t> segment, const buffer::CancelToken* cancel) {
  platform::SecretBuffer out;
  out.reserve(segment.size() + 256);
  out.insert(out.end(), content_fingerprint.begin(), content_fingerprint.end());
  out.insert(out.end(), config_fingerprint.begin(), config_fingerprint.end());
  put_u32(out, static_cast<std::uint32_t>(kinds.size()));
  if (buffer::is_cancelled(cancel)) return std::unexpected(MemoryError::interrupted());
  std::vector<std::pair<std::uint32_t, const std::string*>> ordered;
  ordered.reserve(kinds.size());
  for (const auto& [kind, code] : kinds) ordered.emplace_back(code, &kind);
  std::sort(ordered.begin(), ordered.end());
  for (const auto& [code, kind] : ordered) {
    if (buffer::is_cancelled(cancel)) return std::unexpected(MemoryError::interrupted());
    put_u32(out, static_cast<std::uint32_t>(kind->size()));
    out.insert(out.end(), kind->begin(), kind->end());
    put_u32(out, code);
  }
  out.insert(out.end(), segment.begin(), segment.end());
  return out;
}

std::expected<SealedInner, std::variant<InnerParseFailure, tavex::SegmentError>> decode_sealed_inner(
    std::span<const std::uint8_t> p, const buffer::CancelToken* cancel) {
  using Failure = std::variant<InnerParseFailure, tavex::SegmentError>;
  const auto cancelled = [] { return std::unexpected(Failure(tavex::SegmentError::of(Kind::Cancelled))); };
  const auto malformed = [] { return std::unexpected(Failure(InnerParseFailure{})); };
  if (buffer::is_cancelled(cancel)) return cancelled();
  if (p.size() < 68) return malformed();
  SealedInner inner;
  std::copy_n(p.begin(), 32, inner.content_fingerprint.begin());
  std::copy_n(p.begin() + 32, 32, inner.config_fingerprint.begin());
  const std::uint32_t count = get_u32(p, 64);
  if (count < 1 || (p.size() - 68) / 8 < count) return malformed();
  std::size_t at = 68;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (buffer::is_cancelled(cancel)) return cancelled();
    if (p.size() - at < 4) return malformed();
    const std::size_t length = get_u32(p, at);
    at += 4;
    if (p.size() - at < length || p.size() - at - length < 4) return malformed();
    const std::span<const std::uint8_t> kind = p.subspan(at, length);
    at += length;
    const std::uint32_t code = get_u32(p, at);
    at += 4;
    if (code != i || !sql::is_valid_utf8(kind)) return malformed();
    if (!inner.kinds.try_emplace(std::string(kind.begin(), kind.end()), code).second) return malformed();
  }
  if (buffer::is_cancelled(cancel)) return cancelled();
  auto decoded = tavex::VectorSegment::decode(p.subspan(at), cancel);
  if (!decoded) return std::unexpected(Failure(std::move(decoded.error())));
  const std::uint64_t sizes[] = {inner.kinds.size()};
  auto codes = tavex::segment::check_attribute_columns(decoded->attribute_columns, sizes, cancel);
  if (!codes) return std::unexpected(Failure(std::move(codes.error())));
  if (!*codes) {
    return std::unexpected(Failure(tavex::SegmentError::of(Kind::Inconsistent, "attribute code outside the kinds")));
  }
  inner.segment = std::move(*decoded);
  return inner;
}

}  // namespace roz::mem
