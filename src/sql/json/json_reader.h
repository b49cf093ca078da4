// The JSON text reader (RFC 8259, strict), shared by SQL, the MCP server and
// the LLM clients.
//
// It builds a `JsonValue`: numbers keep the characters written (exponents
// become a lower-case e with an explicit sign; -0 becomes 0), objects keep
// the last of repeated keys and order their members by key bytes. At most
// 127 containers may be open at once. Errors carry the reader's message and
// the position just after the byte where the error was found ("expected value
// at line 1 column 1"). With a cancellation flag in the poller the text is
// consumed in 8192-byte blocks, the flag read before each; a tripped flag
// makes the result Interrupted whatever else the parse found.
#pragma once

#include <expected>
#include <string_view>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/json_value.h"

namespace roz::sql::json {

// How number texts are kept: in the reader's spelling described above, or
// exactly as written (for a protocol that echoes a number byte for byte).
enum class NumberSpelling { Reader, AsWritten };

// Syntax errors come back as JsonError::Code::Syntax (`syntax_error()` holds
// the reader's message and position; `message()` adds "invalid JSON: ").
std::expected<JsonValue, JsonError> parse_json_text(std::string_view text, CancelPoll& poll,
                                                    NumberSpelling spelling = NumberSpelling::Reader);

inline std::expected<JsonValue, JsonError> parse_json_text(std::string_view text) {
  CancelPoll poll;
  return parse_json_text(text, poll);
}

}  // namespace roz::sql::json
