// GIN index terms: the byte strings a JSON document is indexed under.
//
// Two operator classes. jsonb_ops names what the document holds as text:
// 0x01 + key for every object member, 0x02 + key + 0x00 + scalar text for
// every member whose value is a scalar, 0x03 + scalar text for every scalar
// array element, all at any depth and without their path (a document that is
// a single scalar has none). jsonb_path_ops gives every scalar one 4-byte
// little-endian term: the hash of the member names that lead to it, folded
// with the scalar's own hash; arrays add nothing to a path, so [1], [[1]]
// and 1 share a term, and numerically equal numbers (1, 1.0, 1e0) share one.
//
// Scalar text: a string's characters, a number's text exactly as the
// document holds it (1 and 1.0 differ), and null, true, false.
//
// The terms are stored in index entries, so `term_hash` is a fixed function
// of the bytes: the same in every process and on every run.
//
// The walks append unsorted terms; `jsonb_gin_keys` reads a column value,
// walks it and returns the terms sorted by bytes, each once. With a flag the
// walks read it at every 256th array element or object member, before each
// 8192-byte block of a string or key copied into a term (once more for one
// of 8192 bytes or more, also before it is hashed), and before each path
// term; a set flag ends the walk with Interrupted and the caller drops what
// was appended.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/json_value.h"
#include "sql/types/sql_error.h"
#include "sql/types/value.h"

namespace roz::sql::json {

inline constexpr std::uint8_t kGinKeyTerm = 0x01;
inline constexpr std::uint8_t kGinPairTerm = 0x02;
inline constexpr std::uint8_t kGinElementTerm = 0x03;

// The operator-class byte of a GIN index: 0 jsonb_ops, any other value
// jsonb_path_ops.
inline constexpr std::uint8_t kJsonbOps = 0;
inline constexpr std::uint8_t kJsonbPathOps = 1;

using GinTerm = std::vector<std::uint8_t>;

std::uint64_t term_hash(std::span<const std::uint8_t> bytes);

// None for an array or object; otherwise a view of the value's text or of a
// constant.
std::optional<std::string_view> json_scalar_text(const JsonValue& value);

// The hash a scalar adds to its path: null 1, true 2, false 4, a string the
// hash of its bytes, a number the hash of its integer or double value.
std::uint64_t scalar_value_hash(const JsonValue& scalar);

std::expected<void, JsonError> jsonb_ops_terms(const JsonValue& document, std::vector<GinTerm>& out,
                                               CancelPoll& poll);
// `path` is 0 for a whole document.
std::expected<void, JsonError> jsonb_path_ops_terms(const JsonValue& document, std::uint32_t path,
                                                    std::vector<GinTerm>& out, CancelPoll& poll);

// The terms of a JSON or JSONB column value, sorted and distinct; none for
// NULL. Any other type fails with the `TypeMismatch` of a non-document.
std::expected<std::vector<GinTerm>, SqlError> jsonb_gin_keys(const Value& value, std::uint8_t op_class,
                                                             const CancelFlag* cancel);

}  // namespace roz::sql::json
