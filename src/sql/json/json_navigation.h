// Finding one value inside a document: along a list of path steps in a
// tree, or by one key or position directly in JSONB bytes.
//
// Index rule everywhere: in an array of n elements, i addresses element i
// when 0 <= i < n and element n + i when -n <= i < 0; nothing otherwise.
// Finding nothing is not an error (callers turn it into SQL NULL). The JSONB
// lookups read only the heads on their way and return the byte range of the
// node found; they never produce a range that runs past their input, and a
// malformed node they do not reach goes unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/json_value.h"
#include "sql/json/path_step.h"

namespace roz::sql::json {

// The element an index addresses in an array of `size` elements.
std::optional<std::size_t> resolve_index(std::int64_t index, std::size_t size);

// Lenient walk: on arrays, Key steps that are integer text address elements
// too. The empty path gives the document itself; nullptr means nothing.
std::expected<const JsonValue*, JsonError> navigate_path(const JsonValue& document, const JsonPath& steps,
                                                         CancelPoll& poll);
std::optional<JsonValue> navigate_path_copy(const JsonValue& document, const JsonPath& steps);

// Strict walk, used to find the parent of a place to edit: only Index steps
// select array elements, and each step the walk reaches passes
// `check_edit_step` first. No polling.
std::expected<JsonValue*, JsonError> navigate_path_strict(JsonValue& document, const JsonPath& steps);

// The edits' refusals of a step the walk has reached: a Null step wherever
// it stands, and a text-array piece that is not an integer where the
// parent is an array; `position` counts the path's steps from 1.
std::expected<void, JsonError> check_edit_step(const JsonValue& parent, const PathStep& step, std::size_t position);

struct JsonbRange {
  std::size_t offset;
  std::size_t length;
  friend bool operator==(const JsonbRange&, const JsonbRange&) = default;
};

std::expected<std::size_t, JsonError> jsonb_node_extent(std::span<const std::uint8_t> bytes);

std::expected<std::optional<JsonbRange>, JsonError> jsonb_array_element(std::span<const std::uint8_t> bytes,
                                                                        std::int64_t index, CancelPoll& poll);

// Relies on the stored key order: the walk ends at the first key above the
// one sought, so keys out of order (never written by the encoder) can hide a
// member.
std::expected<std::optional<JsonbRange>, JsonError> jsonb_object_field(std::span<const std::uint8_t> bytes,
                                                                       std::string_view key, CancelPoll& poll);

}  // namespace roz::sql::json
