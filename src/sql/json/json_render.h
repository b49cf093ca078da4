// JSON text rendering: the only JSON text form the engine emits.
//
// Compact: no white space at all. Pretty: two-space indent, one element or
// member per line, "key": value, empty containers on one line, no final line
// feed. Numbers are written with the text they carry; strings escape the
// quote, the backslash and the control bytes (\b \t \n \f \r, the others as
// \u00xx in lower-case hex) and copy everything else, non-ASCII included.
// Object members come out in key-byte order because that is how they are held.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/json_value.h"

namespace roz::sql::json {

void write_json_compact(const JsonValue& value, std::string& out);
void write_json_pretty(const JsonValue& value, std::string& out);
void write_json_string(std::string_view text, std::string& out);

// With a flag in the poller every write is checked (and long writes are cut
// into 8192-byte pieces, each checked); a tripped flag gives Interrupted and
// no text. The counter of the poller is not advanced.
std::expected<std::string, JsonError> render_json(const JsonValue& value, bool pretty, const CancelPoll& poll);

inline std::string to_json_text(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  write_json_compact(value, out);
  return out;
}

}  // namespace roz::sql::json
