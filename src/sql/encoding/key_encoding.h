// The order-preserving key encoding of SQL values, and its decoder.
//
// B-tree keys compare as plain unsigned bytes (shorter first on a common
// prefix). A value's key is a tag byte that depends only on its kind, then a
// body, and every key is self-delimiting, so the key of several columns is the
// concatenation of the columns' keys and compares column by column. This is a
// stored format: every byte is binding.
//
//   tag  kind       body
//   0x00 Null       none
//   0x01 Blob       escaped bytes            0x08 Timestamp  integer body
//   0x02 Text       escaped UTF-8            0x09 Interval   3 big-endian fields, sign bits inverted
//   0x03 Boolean    0x00 or 0x01             0x0A Json       escaped UTF-8
//   0x04 Integer    integer body             0x0B Jsonb      escaped bytes
//   0x05 Real       8 bytes, sign-adjusted   0x0C TsVector   escaped bytes
//   0x06 Time       integer body             0x0D TsQuery    escaped bytes
//   0x07 Date       integer body (days)      0x0E Array      escaped concatenated element keys
//                                            0x0F Vector     escaped u16 LE count + LE floats
//
// Escaped bytes: each 0x00 of the content is written 0x00 0xFF, then one 0x00
// ends the string. Integer body: 0x80 for zero; 0x80+n then the n low bytes
// big-endian for a positive value; 0x80-n then the n magnitude bytes
// big-endian, each inverted, for a negative one. Reals: the binary64 bits
// with only the sign bit inverted when it is clear, all bits inverted when it
// is set, big-endian; -0.0 is written as +0.0 and every NaN as the one
// canonical NaN, which sorts above +infinity, so keys agree with the value
// equality and order of reals.
//
// Within one kind key order is `compare_values` order (for arrays, when
// corresponding elements share a kind). Across kinds keys order by tag, so
// every integer key sorts before every real key. Vector keys are an identity
// encoding only: equal vectors give equal keys, in no useful order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sql/encoding/value_tags.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql {

// Appends the key of one value.
void encode_key_value(const Value& value, std::vector<std::uint8_t>& out);
// The same for a value that is to be stored in a row's key: what the key
// decoder would refuse (TEXT or JSON that is not valid UTF-8,
// `check_storable`) is refused before anything is appended.
std::expected<void, SqlError> encode_stored_key_value(const Value& value, std::vector<std::uint8_t>& out);
// Appends the tag and the integer body of `value`.
void encode_key_integer(std::uint8_t tag, std::int64_t value, std::vector<std::uint8_t>& out);
// Appends the tag, the escaped content and the terminator.
void encode_key_bytes(std::uint8_t tag, std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
// Appends the key of the value's canonical form under an equality rule (the
// `Collation` numbering): text folded by `collation_fold_text`, an interval
// replaced by `normalize_for_equality`; other values as `encode_key_value`.
void encode_key_value_normalized(const Value& value, std::uint8_t rule, std::vector<std::uint8_t>& out);

template <typename T>
struct Decoded {
  T value;
  std::size_t used;  // input bytes consumed
};

// Decodes the value at the start of `bytes`. Errors are `InvalidValue`.
std::expected<Decoded<Value>, SqlError> decode_key_value(std::span<const std::uint8_t> bytes);
// Decodes `n` consecutive values; bytes after the n-th are ignored.
std::expected<std::vector<Value>, SqlError> decode_key_values(std::span<const std::uint8_t> bytes, std::size_t n);
// Decodes an integer body (without its tag). A wider form than needed is accepted.
std::expected<Decoded<std::int64_t>, SqlError> decode_key_integer(std::span<const std::uint8_t> bytes);
// Unescapes bytes up to and including the terminator.
std::expected<Decoded<std::vector<std::uint8_t>>, SqlError> decode_escaped_bytes(std::span<const std::uint8_t> bytes);

}  // namespace roz::sql
