// JSONB, the stored binary form of a JSON document.
//
// A JSONB value is exactly one node; a node is a head byte, an optional
// little-endian length extension and a payload. Head bits 6-4 hold the type
// (0 null, 1 true, 2 false, 3 integer, 4 real, 5 string, 6 array, 7 object);
// the low nibble is the length itself (0-11) or announces a 1-, 2-, 4- or
// 8-byte length (12-15); bit 7 is always clear. Integers and reals always
// have an 8-byte payload and null/true/false none, whatever the nibble says.
// Container lengths count payload bytes, so any node can be stepped over from
// its head alone. Object members are a string key node followed by the value
// node, in ascending key-byte order. There is no header or version.
//
// The writer always picks the smallest length class; the reader accepts any.
// Readers never look past the bytes they are given: every payload is checked
// against its enclosing payload before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/json_value.h"

namespace roz::sql::json {

enum class JsonbType : std::uint8_t { Null = 0, True = 1, False = 2, Integer = 3, Real = 4, String = 5, Array = 6, Object = 7 };

struct JsonbHead {
  std::uint8_t header_size;  // 1, 2, 3, 5 or 9
  JsonbType type;
  std::uint64_t payload_length;
  std::size_t extent() const { return header_size + static_cast<std::size_t>(payload_length); }
};

using JsonbBytes = std::vector<std::uint8_t>;

void write_jsonb_head(JsonbType type, std::uint64_t payload_length, JsonbBytes& out);

enum class JsonbHeadStatus : std::uint8_t { Ok, Empty, InvalidTypeTag, TruncatedHeader, PayloadTruncated };

// Reads the head at the start of `bytes` without building an error value;
// walks that read a head per node use it directly. For types 3-7 the payload
// is known to lie within `bytes` afterwards.
inline JsonbHeadStatus peek_jsonb_head(std::span<const std::uint8_t> bytes, JsonbHead& head) {
  if (bytes.empty()) return JsonbHeadStatus::Empty;
  const std::uint8_t b = bytes[0];
  if (b & 0x80) return JsonbHeadStatus::InvalidTypeTag;
  const std::uint8_t nibble = b & 0x0F;
  head.header_size = 1;
  head.type = static_cast<JsonbType>(b >> 4);
  head.payload_length = nibble;
  if (nibble >= 12) {
    const std::size_t ext = std::size_t{1} << (nibble - 12);
    if (bytes.size() < 1 + ext) return JsonbHeadStatus::TruncatedHeader;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < ext; ++i) n |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
    head.header_size = static_cast<std::uint8_t>(1 + ext);
    head.payload_length = n;
  }
  if (b < 0x30) {
    head.payload_length = 0;  // null, true, false
    return JsonbHeadStatus::Ok;
  }
  if (b < 0x50) head.payload_length = 8;  // integer, real
  if (head.payload_length > bytes.size() - head.header_size) return JsonbHeadStatus::PayloadTruncated;
  return JsonbHeadStatus::Ok;
}

JsonError jsonb_head_error(JsonbHeadStatus status);

inline std::expected<JsonbHead, JsonError> read_jsonb_head(std::span<const std::uint8_t> bytes) {
  JsonbHead head;
  const JsonbHeadStatus status = peek_jsonb_head(bytes, head);
  if (status != JsonbHeadStatus::Ok) [[unlikely]] return std::unexpected(jsonb_head_error(status));
  return head;
}

// Appends the encoding of one document. Numbers whose text is a signed 64-bit
// integer are stored as integers, all others as the nearest double; a text
// that is not a finite decimal number fails with "unsupported number: {}".
std::expected<void, JsonError> encode_jsonb(const JsonValue& document, JsonbBytes& out, CancelPoll& poll);
std::expected<void, JsonError> encode_jsonb_uncancellable(const JsonValue& document, JsonbBytes& out);

// Decodes the node at `position` and moves `position` past it.
std::expected<JsonValue, JsonError> decode_jsonb(std::span<const std::uint8_t> bytes, std::size_t& position,
                                                 CancelPoll& poll);
// Decodes a whole JSONB value: one node and nothing after it.
std::expected<JsonValue, JsonError> decode_jsonb_document(std::span<const std::uint8_t> bytes, CancelPoll& poll);
inline std::expected<JsonValue, JsonError> decode_jsonb_document(std::span<const std::uint8_t> bytes) {
  CancelPoll poll;
  return decode_jsonb_document(bytes, poll);
}

// Where the first string or key of a JSONB value that is not UTF-8 goes
// wrong: the byte offset inside that string; nothing when every one is
// UTF-8. The nodes are walked as far as their heads read; a value whose
// heads do not is left to its readers.
std::optional<std::size_t> first_jsonb_string_not_utf8(std::span<const std::uint8_t> bytes);

// JSONB made from text may not hold U+0000 in any string or key.
std::expected<void, JsonError> check_jsonb_strings(const JsonValue& document, CancelPoll* poll);

// JSON text to JSONB bytes: parse, the U+0000 check, encode into a buffer
// presized to the text. With a flag in the poller it is read before parsing
// and after encoding.
std::expected<JsonbBytes, JsonError> jsonb_from_text(std::string_view text, CancelPoll& poll);

}  // namespace roz::sql::json
