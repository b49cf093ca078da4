// Payload escape: how the engine stores a payload that its JSONB column
// cannot hold as it is, or that a reader could take for an escaped one.
//
// A plaintext region keeps payloads as JSONB, which refuses U+0000 in any
// string or member name, while the agent's records (model answers, tool
// arguments, a binary file read) may hold it. Such a payload, when its
// writer asks for the escape (AtomInput::escape_nul), is stored escaped:
// in every string and member name, at any depth, "%" becomes "%25" and
// U+0000 becomes "%00", and the top-level object gains the member
// "text_escape" with the tag "nul-percent-v2". Any other writer's payload
// holding U+0000 is refused by a plaintext region, as before.
//
// A payload whose top-level object has a member "text_escape" of its own
// is always stored escaped, its own member renamed "%74ext_escape" (the
// escape of "t"), so no payload is ever taken for an escaped one. Every
// other payload is stored exactly as it is.
//
// Every reader of the engine gets payloads as written: the escape is
// undone where the tag is, "nul-percent-v2" or the "nul-percent-v1" of
// earlier builds (the same escape, written by the agent's graph only, never
// with a renamed member). A payload filter is matched against the payload
// as written too: SQL tests a plaintext row's stored form, so the filter
// goes to an untagged row as given and to a tagged one escaped the same
// way (`stored_payload_condition`), and no member the escape added,
// renamed or rewrote can match a filter or hide from one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/json_value.h"
#include "sql/types/value.h"

namespace roz::mem {

inline constexpr std::string_view kTextEscapeMember = "text_escape";
inline constexpr std::string_view kTextEscapeTag = "nul-percent-v2";
inline constexpr std::string_view kTextEscapeTagV1 = "nul-percent-v1";

// Whether `payload` is stored escaped: an object with a top-level
// "text_escape" member, or, when `escape_nul`, an object holding U+0000 in
// any string or member name.
bool payload_needs_escape(const sql::json::JsonValue& payload, bool escape_nul);

// The stored form of an object payload; any other value comes back
// unchanged.
sql::json::JsonValue escape_payload(const sql::json::JsonValue& payload);

// Appends the compact text of the form `payload` is stored in; whether
// that is the escaped form.
bool write_stored_payload(const sql::json::JsonValue& payload, bool escape_nul, std::string& buffer);

// Undoes the escape in place when `payload` carries a tag; anything else
// is left as it is. Text shrinks in its own buffers, so a decrypted payload
// leaves no copy behind for its holder's wipe to miss.
void unescape_payload(sql::json::JsonValue& payload);

// The condition over a plaintext atom table's JSONB column `payload` that
// keeps exactly the rows whose payload as written contains `filter` (the
// rule of JSONB @>), with its parameters, numbered from `first_parameter`.
// A filter that the escape leaves as it is goes to every row as given;
// otherwise a tagged row is tested with the filter escaped, an untagged
// one with the filter as given (never, when the filter holds U+0000: no
// untagged row can).
struct StoredPayloadCondition {
  std::string text;
  std::vector<sql::Value> parameters;
};
StoredPayloadCondition stored_payload_condition(const sql::json::JsonValue& filter, std::size_t first_parameter);

}  // namespace roz::mem
