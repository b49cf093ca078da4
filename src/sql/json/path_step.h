// One step of a JSON path, and the `$` notation that spells a list of them.
//
// A step is a Key (an object member with exactly that key), an Index (an
// array element; negative counts from the end, -1 being the last) or a
// Wildcard (every element; only `[*]` of the `$` notation makes one, and only
// JSON_TABLE expands it). An empty list addresses the whole document.
//
// A piece of the text-array form `{a,0}` keeps its text: it is an Index when
// it reads as an integer, but on an object it still names the member with
// that key, and the edits refuse a piece that is not an integer on an array.
// An unquoted NULL piece (any letter case) is a Null step: it addresses
// nothing, and the edits refuse it where their walk reaches it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"

namespace roz::sql::json {

struct PathStep {
  enum class Kind : std::uint8_t { Key, Index, Wildcard, Null };

  static PathStep key(std::string k) { return PathStep{Kind::Key, std::move(k), 0}; }
  static PathStep index(std::int64_t i) { return PathStep{Kind::Index, {}, i}; }
  static PathStep wildcard() { return PathStep{Kind::Wildcard, {}, 0}; }
  static PathStep null_piece() { return PathStep{Kind::Null, {}, 0, true}; }
  // A piece of the text-array form.
  static PathStep text_piece(std::string piece);

  // The member this step names on an object, or nullptr.
  const std::string* object_key() const {
    return kind == Kind::Key || (kind == Kind::Index && from_text_array) ? &key_text : nullptr;
  }

  Kind kind;
  std::string key_text;  // Key; for an Index, its text when `from_text_array`
  std::int64_t index_value;  // Index only
  bool from_text_array = false;

  friend bool operator==(const PathStep&, const PathStep&) = default;
};

using JsonPath = std::vector<PathStep>;

// The `$` notation: `$.a.b`, `$[0]`, `$[-1]`, `$[*]`, `$["k"]`, `$['k']`.
// Unknown characters outside brackets and segments are skipped; only an
// opening bracket without its closing one is an error ("unterminated index").
std::expected<JsonPath, JsonError> parse_simple_path(std::string_view text, CancelPoll& poll);

}  // namespace roz::sql::json
