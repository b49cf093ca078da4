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

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/json_value.h"

namespace roz::sql::json {

// How number texts are kept: in the reader's spelling described above, or
// exactly as written (for a protocol that echoes a number byte for byte).
enum class NumberSpelling { Reader, AsWritten };

// A key an object of the text holds more than once, for a reader that must
// not guess which one was meant; depth 1 is the outermost object.
struct RepeatedKey {
  std::string key;
  std::size_t depth = 0;
  friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};

// Syntax errors come back as JsonError::Code::Syntax (`syntax_error()` holds
// the reader's message and position; `message()` adds "invalid JSON: ").
std::expected<JsonValue, JsonError> parse_json_text(std::string_view text, CancelPoll& poll,
                                                    NumberSpelling spelling = NumberSpelling::Reader);

// As above, noting in `repeated` the first key that an object repeats (in
// the order objects end), when there is one.
std::expected<JsonValue, JsonError> parse_json_text(std::string_view text, CancelPoll& poll, NumberSpelling spelling,
                                                    std::optional<RepeatedKey>& repeated);

inline std::expected<JsonValue, JsonError> parse_json_text(std::string_view text) {
  CancelPoll poll;
  return parse_json_text(text, poll);
}

}  // namespace roz::sql::json
