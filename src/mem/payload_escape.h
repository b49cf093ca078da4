// Payload escape: how a belief-graph payload that holds U+0000 is stored.
//
// The memory engine keeps plaintext payloads as JSONB, which refuses U+0000
// in any string or member name, while model answers, tool arguments and
// tool results (a binary file read, say) may hold it. Such a payload is
// stored escaped: in every string and every member name, at any depth, "%"
// becomes "%25" and U+0000 becomes "%00", and the top-level object gains
// the member "text_escape" with the tag "nul-percent-v1". A payload without
// U+0000 is stored exactly as it is, so records written before the escape
// existed, and nearly all records since, read the same; the graph's readers
// undo the escape only where the tag is, and drop the tag, so what comes
// back is what was written, byte for byte.
//
// Atom texts need nothing of this: the text column holds any bytes.
#pragma once

#include <string_view>

#include "sql/json/json_value.h"

namespace roz::ai {

inline constexpr std::string_view kTextEscapeMember = "text_escape";
inline constexpr std::string_view kTextEscapeTag = "nul-percent-v1";

// Whether any string or member name of `payload` holds U+0000.
bool payload_needs_escape(const sql::json::JsonValue& payload);

// The stored form of an object payload that needs the escape; any other
// value comes back unchanged.
sql::json::JsonValue escape_payload(const sql::json::JsonValue& payload);

// Undoes the escape in place when `payload` carries the tag; anything else
// is left as it is. Text shrinks in its own buffers, so a decrypted payload
// leaves no copy behind for its holder's wipe to miss.
void unescape_payload(sql::json::JsonValue& payload);

}  // namespace roz::ai
