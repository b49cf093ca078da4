#include "sql/encoding/key_encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/bytes.h"
#include "sql/encoding/row_format.h"
#include "sql/types/ordering.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

using platform::load_be;
using platform::load_le;
using platform::store_be;
using platform::store_le;

template <typename T>
void append_be(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be<T>(out, at, value);
}

// Escapes out[start..] in place: each 0x00 becomes 0x00 0xFF. Arrays and
// vectors write their content straight into the output and escape it
// afterwards, so no scratch buffer is needed, at any nesting depth.
void escape_in_place(std::vector<std::uint8_t>& out, std::size_t start) {
  const std::size_t end = out.size();
  const std::size_t zeros = static_cast<std::size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(start),
                                                                out.end(), std::uint8_t{0}));
  if (zeros == 0) return;
  out.resize(end + zeros);
  std::size_t write = end + zeros;
  for (std::size_t read = end; read > start;) {
    const std::uint8_t b = out[--read];
    if (b == 0) out[--write] = 0xFF;
    out[--write] = b;
  }
}

std::uint64_t canonical_real_bits(double v) {
  if (std::isnan(v)) return 0x7FF8000000000000ULL;
  if (v == 0.0) return 0;
  return std::bit_cast<std::uint64_t>(v);
}

SqlError key_error(const char* text) { return SqlError::invalid_value(text); }

struct EscapedExtent {
  std::size_t terminator;  // index of the terminating 0x00
  bool has_escapes;
};

std::expected<EscapedExtent, SqlError> scan_escaped(std::span<const std::uint8_t> bytes) {
  bool escapes = false;
  std::size_t pos = 0;
  while (true) {
    const void* hit = pos < bytes.size() ? std::memchr(bytes.data() + pos, 0, bytes.size() - pos) : nullptr;
    if (hit == nullptr) return std::unexpected(key_error("unterminated null-escaped string"));
    const std::size_t zero = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
    if (zero + 1 < bytes.size() && bytes[zero + 1] == 0xFF) {
      escapes = true;
      pos = zero + 2;
      continue;
    }
    return EscapedExtent{zero, escapes};
  }
}

void unescape_into(std::span<const std::uint8_t> content, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    out.push_back(content[i]);
    if (content[i] == 0) ++i;  // skip the 0xFF of the pair
  }
}

// The content of an escaped string, unescaped only when it holds escapes.
struct EscapedContent {
  std::span<const std::uint8_t> bytes;
  std::size_t used;
};

std::expected<EscapedContent, SqlError> read_escaped(std::span<const std::uint8_t> bytes,
                                                     std::vector<std::uint8_t>& scratch) {
  auto extent = scan_escaped(bytes);
  if (!extent) return std::unexpected(std::move(extent.error()));
  std::span<const std::uint8_t> content = bytes.first(extent->terminator);
  if (extent->has_escapes) {
    unescape_into(content, scratch);
    content = scratch;
  }
  return EscapedContent{content, extent->terminator + 1};
}

std::expected<Decoded<Value>, SqlError> decode_array_key(std::span<const std::uint8_t> rest) {
  std::vector<std::uint8_t> scratch;
  auto content = read_escaped(rest, scratch);
  if (!content) return std::unexpected(std::move(content.error()));
  std::vector<Value> elements;
  std::span<const std::uint8_t> e = content->bytes;
  while (!e.empty()) {
    auto element = decode_key_value(e);
    if (!element) return std::unexpected(std::move(element.error()));
    elements.push_back(std::move(element->value));
    e = e.subspan(element->used);
  }
  return Decoded<Value>{Value::array(std::move(elements)), 1 + content->used};
}

std::expected<Decoded<Value>, SqlError> decode_vector_key(std::span<const std::uint8_t> rest) {
  std::vector<std::uint8_t> scratch;
  auto content = read_escaped(rest, scratch);
  if (!content) return std::unexpected(std::move(content.error()));
  std::span<const std::uint8_t> e = content->bytes;
  if (e.size() < 2) return std::unexpected(key_error("truncated vector key"));
  const std::size_t d = load_le<std::uint16_t>(e, 0);
  if (e.size() != 4 * d + 2) return std::unexpected(key_error("truncated vector key"));
  std::vector<float> components(d);
  for (std::size_t i = 0; i < d; ++i) components[i] = std::bit_cast<float>(load_le<std::uint32_t>(e, 2 + 4 * i));
  return Decoded<Value>{Value::vector(components), 1 + content->used};
}

}  // namespace

void encode_key_integer(std::uint8_t tag, std::int64_t value, std::vector<std::uint8_t>& out) {
  const bool negative = value < 0;
  // The magnitude of the 64-bit minimum is 2^63, which fits unsigned.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // Zero has no body bytes: its length byte alone, 0x80.
  const int n = (64 - std::countl_zero(magnitude) + 7) / 8;
  // One resize for the whole key part: most callers do not reserve, and a
  // push per byte would regrow a fresh vector several times.
  const std::size_t at = out.size();
  out.resize(at + 2 + static_cast<std::size_t>(n));
  std::uint8_t* bytes = out.data() + at;
  bytes[0] = tag;
  bytes[1] = static_cast<std::uint8_t>(negative ? 0x80 - n : 0x80 + n);
  for (int i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(magnitude >> (8 * (n - 1 - i)));
    bytes[2 + i] = negative ? static_cast<std::uint8_t>(~b) : b;
  }
}

void encode_key_bytes(std::uint8_t tag, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  out.push_back(tag);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const void* hit = std::memchr(bytes.data() + pos, 0, bytes.size() - pos);
    const std::size_t stop =
        hit == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
               bytes.begin() + static_cast<std::ptrdiff_t>(stop));
    if (hit == nullptr) break;
    out.push_back(0x00);
    out.push_back(0xFF);
    pos = stop + 1;
  }
  out.push_back(0x00);
}

void encode_key_value(const Value& value, std::vector<std::uint8_t>& out) {
  switch (value.kind()) {
    case ValueKind::Null: out.push_back(kTagNull); return;
    case ValueKind::Boolean:
      out.push_back(kTagBoolean);
      out.push_back(value.as_boolean() ? 1 : 0);
      return;
    case ValueKind::Integer: encode_key_integer(kTagInteger, value.as_integer(), out); return;
    case ValueKind::Time: encode_key_integer(kTagTime, value.as_time(), out); return;
    case ValueKind::Date: encode_key_integer(kTagDate, value.as_date(), out); return;
    case ValueKind::Timestamp: encode_key_integer(kTagTimestamp, value.as_timestamp(), out); return;
    case ValueKind::Real: {
      const std::uint64_t bits = canonical_real_bits(value.as_real());
      out.push_back(kTagReal);
      append_be<std::uint64_t>(out, (bits >> 63) != 0 ? ~bits : bits ^ (1ULL << 63));
      return;
    }
    case ValueKind::Interval: {
      const Interval iv = value.as_interval();
      out.push_back(kTagInterval);
      append_be<std::uint32_t>(out, static_cast<std::uint32_t>(iv.months) ^ 0x80000000u);
      append_be<std::uint32_t>(out, static_cast<std::uint32_t>(iv.days) ^ 0x80000000u);
      append_be<std::uint64_t>(out, static_cast<std::uint64_t>(iv.micros) ^ (1ULL << 63));
      return;
    }
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Json:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: encode_key_bytes(value_tag(value.kind()), value.as_bytes(), out); return;
    case ValueKind::Array: {
      out.push_back(kTagArray);
      const std::size_t start = out.size();
      for (const Value& e : value.as_array()) encode_key_value(e, out);
      escape_in_place(out, start);
      out.push_back(0x00);
      return;
    }
    case ValueKind::Vector: {
      // A vector too long for the 16-bit count (no stored row accepts one)
      // still gets a distinct key; it does not decode.
      std::span<const float> components = value.as_vector();
      out.push_back(kTagVector);
      const std::size_t start = out.size();
      out.resize(start + 2 + 4 * components.size());
      std::span<std::uint8_t> body(out.data() + start, 2 + 4 * components.size());
      store_le<std::uint16_t>(body, 0, static_cast<std::uint16_t>(components.size()));
      for (std::size_t i = 0; i < components.size(); ++i) {
        store_le<std::uint32_t>(body, 2 + 4 * i, std::bit_cast<std::uint32_t>(components[i]));
      }
      escape_in_place(out, start);
      out.push_back(0x00);
      return;
    }
  }
}

std::expected<void, SqlError> encode_stored_key_value(const Value& value, std::vector<std::uint8_t>& out) {
  if (auto ok = check_storable(value); !ok) return ok;
  encode_key_value(value, out);
  return {};
}

void encode_key_value_normalized(const Value& value, std::uint8_t rule, std::vector<std::uint8_t>& out) {
  if (value.kind() == ValueKind::Text) {
    std::string scratch;
    const std::string_view folded = collation_fold_text(value.as_text(), rule, scratch);
    encode_key_bytes(kTagText, {reinterpret_cast<const std::uint8_t*>(folded.data()), folded.size()}, out);
    return;
  }
  if (value.kind() == ValueKind::Interval) {
    encode_key_value(normalize_for_equality(value, rule), out);
    return;
  }
  encode_key_value(value, out);
}

std::expected<Decoded<std::int64_t>, SqlError> decode_key_integer(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(key_error("truncated integer"));
  const std::uint8_t marker = bytes[0];
  if (marker < 0x78 || marker > 0x88) return std::unexpected(key_error("invalid integer width"));
  if (marker == 0x80) return Decoded<std::int64_t>{0, 1};
  const bool negative = marker < 0x80;
  const std::size_t w = negative ? 0x80u - marker : marker - 0x80u;
  if (bytes.size() - 1 < w) {
    return std::unexpected(key_error(negative ? "truncated negative integer" : "truncated positive integer"));
  }
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < w; ++i) raw = (raw << 8) | bytes[1 + i];
  if (!negative) {
    if (w == 8 && (bytes[1] & 0x80) != 0) return std::unexpected(key_error("positive integer out of range"));
    return Decoded<std::int64_t>{static_cast<std::int64_t>(raw), w + 1};
  }
  const std::uint64_t mask = w == 8 ? ~0ULL : (1ULL << (8 * w)) - 1;
  const std::uint64_t magnitude = ~raw & mask;
  if (magnitude > (1ULL << 63)) return std::unexpected(key_error("negative integer out of range"));
  return Decoded<std::int64_t>{static_cast<std::int64_t>(0 - magnitude), w + 1};
}

std::expected<Decoded<std::vector<std::uint8_t>>, SqlError> decode_escaped_bytes(std::span<const std::uint8_t> bytes) {
  auto extent = scan_escaped(bytes);
  if (!extent) return std::unexpected(std::move(extent.error()));
  std::vector<std::uint8_t> out;
  unescape_into(bytes.first(extent->terminator), out);
  return Decoded<std::vector<std::uint8_t>>{std::move(out), extent->terminator + 1};
}

std::expected<Decoded<Value>, SqlError> decode_key_value(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(key_error("empty key data"));
  const std::uint8_t tag = bytes[0];
  const std::span<const std::uint8_t> rest = bytes.subspan(1);
  switch (tag) {
    case kTagNull: return Decoded<Value>{Value(), 1};
    case kTagBlob:
    case kTagText:
    case kTagJson:
    case kTagJsonb:
    case kTagTsVector:
    case kTagTsQuery: {
      std::vector<std::uint8_t> scratch;
      auto content = read_escaped(rest, scratch);
      if (!content) return std::unexpected(std::move(content.error()));
      ValueKind kind = ValueKind::Blob;
      switch (tag) {
        case kTagText:
          if (!is_valid_utf8(content->bytes)) return std::unexpected(key_error("invalid UTF-8 in key"));
          kind = ValueKind::Text;
          break;
        case kTagJson:
          if (!is_valid_utf8(content->bytes)) return std::unexpected(key_error("invalid UTF-8 in JSON key"));
          kind = ValueKind::Json;
          break;
        case kTagJsonb: kind = ValueKind::Jsonb; break;
        case kTagTsVector: kind = ValueKind::TsVector; break;
        case kTagTsQuery: kind = ValueKind::TsQuery; break;
        default: break;
      }
      return Decoded<Value>{Value::bytes_of(kind, content->bytes), 1 + content->used};
    }
    case kTagBoolean:
      if (rest.empty()) return std::unexpected(key_error("truncated boolean"));
      return Decoded<Value>{Value::boolean(rest[0] != 0), 2};
    case kTagInteger:
    case kTagTime:
    case kTagDate:
    case kTagTimestamp: {
      auto n = decode_key_integer(rest);
      if (!n) return std::unexpected(std::move(n.error()));
      const std::size_t used = 1 + n->used;
      if (tag == kTagInteger) return Decoded<Value>{Value::integer(n->value), used};
      if (tag == kTagTime) return Decoded<Value>{Value::time(n->value), used};
      if (tag == kTagTimestamp) return Decoded<Value>{Value::timestamp(n->value), used};
      const std::int64_t days = std::clamp<std::int64_t>(n->value, std::numeric_limits<std::int32_t>::min(),
                                                         std::numeric_limits<std::int32_t>::max());
      return Decoded<Value>{Value::date(static_cast<std::int32_t>(days)), used};
    }
    case kTagReal: {
      if (rest.size() < 8) return std::unexpected(key_error("truncated real"));
      const std::uint64_t u = load_be<std::uint64_t>(rest, 0);
      const std::uint64_t bits = (u >> 63) != 0 ? u & ~(1ULL << 63) : ~u;
      return Decoded<Value>{Value::real(std::bit_cast<double>(bits)), 9};
    }
    case kTagInterval: {
      if (rest.size() < 16) return std::unexpected(key_error("truncated interval"));
      const auto months = static_cast<std::int32_t>(load_be<std::uint32_t>(rest, 0) ^ 0x80000000u);
      const auto days = static_cast<std::int32_t>(load_be<std::uint32_t>(rest, 4) ^ 0x80000000u);
      const auto micros = static_cast<std::int64_t>(load_be<std::uint64_t>(rest, 8) ^ (1ULL << 63));
      return Decoded<Value>{Value::interval(months, days, micros), 17};
    }
    case kTagArray: return decode_array_key(rest);
    case kTagVector: return decode_vector_key(rest);
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "unknown key tag: 0x%x", tag);
      return std::unexpected(SqlError::invalid_value(text));
    }
  }
}

std::expected<std::vector<Value>, SqlError> decode_key_values(std::span<const std::uint8_t> bytes, std::size_t n) {
  std::vector<Value> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto v = decode_key_value(bytes);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(v->value));
    bytes = bytes.subspan(v->used);
  }
  return out;
}

}  // namespace roz::sql
