// Payload JSON: what the memory engine does itself with the JSON values of
// atom payloads, edge evidence and payload filters.
//
// The values are the SQL engine's JSON trees (numbers kept as their text,
// object members in ascending key-byte order), so the canonical text, the
// equality and the containment here are exactly those SQL applies: a
// payload handed to SQL as text and filtered there with @> gives the same
// answer as the in-memory test of a sealed payload.
//
// `wipe_json` is how holders of opened (decrypted) payloads discard them:
// every string, key and number text is overwritten with zeros over its
// whole capacity before the tree is released, so no plaintext stays in
// freed memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/json/json_error.h"
#include "sql/json/json_value.h"

namespace roz::mem {

using JsonValue = sql::json::JsonValue;

// Appends the compact canonical text (no whitespace, sorted keys).
void write_compact_json(const JsonValue& value, std::string& buffer);
// Appends one JSON string literal, quotes included.
void write_json_string(std::string& buffer, std::string_view text);
bool json_equal(const JsonValue& a, const JsonValue& b);
// Whether `target` contains `filter`, by the rule of JSONB @>.
bool json_contains(const JsonValue& target, const JsonValue& filter);
// Overwrites every string, key and number text of `value` with zeros in
// place (lengths become 0), keeping the tree's shape; `wipe_json` runs it
// and then releases the tree. Neither allocates for a tree no deeper than
// 256 levels, so both may run in a destructor while memory is short.
void overwrite_json_text(JsonValue& value);
// Leaves `value` null; safe on a value already wiped.
void wipe_json(JsonValue& value);
// Where the first string or object key holding U+0000 is, in document
// order, as a path ($.a[2]."b c"; "the key $.k" for a key), or none. SQL's
// JSONB cannot hold that character, so a plaintext row cannot either.
std::optional<std::string> nul_character_place(const JsonValue& value);
// The first number, in document order, that SQL's JSONB cannot hold (it
// keeps 64-bit integers and finite doubles: 1e400 is none), with its path
// and its text; none when every number fits. A plaintext row cannot hold
// it either, while a sealed payload keeps the number as its text.
struct UnstorableNumber {
  std::string path;
  std::string text;
};
std::optional<UnstorableNumber> unstorable_number_place(const JsonValue& value);
// The reader's description of a parse failure ("expected value at line 1
// column 1"), for the engine's "... is invalid JSON: {}" messages.
std::string json_error_text(const sql::json::JsonError& error);

}  // namespace roz::mem
