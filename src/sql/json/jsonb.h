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

// Reads the head at the start of `bytes`; for types 3-7 the payload is known
// to lie within `bytes` afterwards.
std::expected<JsonbHead, JsonError> read_jsonb_head(std::span<const std::uint8_t> bytes);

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

// JSONB made from text may not hold U+0000 in any string or key.
std::expected<void, JsonError> check_jsonb_strings(const JsonValue& document, CancelPoll* poll);

// JSON text to JSONB bytes: parse, the U+0000 check, encode into a buffer
// presized to the text. With a flag in the poller it is read before parsing
// and after encoding.
std::expected<JsonbBytes, JsonError> jsonb_from_text(std::string_view text, CancelPoll& poll);

}  // namespace roz::sql::json
