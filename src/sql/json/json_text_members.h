// The parts of a JSON text as written.
//
// A JSON value (unlike JSONB) keeps its text, and the operators and
// functions that take a part of it give that part's text unchanged: its
// spacing, its escapes and its number spelling. An object whose key repeats
// shows every member in the order written; where one member is wanted, the
// last that leads somewhere is taken.
//
// The walks read text that the JSON reader has accepted (the callers parse
// it first, which also reports a bad text), so they check nothing: they find
// where each value starts and ends, skipping strings and nested containers
// without recursion. A key with an escape is decoded with the reader. Every
// member and element met advances the poller.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/cancel_poll.h"
#include "sql/json/json_error.h"
#include "sql/json/path_step.h"

namespace roz::sql::json {

struct JsonTextMember {
  std::string key;        // decoded
  std::string_view text;  // the value as written, without surrounding space
};

std::expected<std::vector<JsonTextMember>, JsonError> json_text_members(std::string_view object_text,
                                                                        CancelPoll& poll);
std::expected<std::vector<std::string_view>, JsonError> json_text_elements(std::string_view array_text,
                                                                           CancelPoll& poll);

// `->` on a JSON text: a Text key selects the last member of that key, an
// Integer the element at that index (negative from the end). Nothing found:
// nullopt.
std::expected<std::optional<std::string_view>, JsonError> json_text_member(std::string_view text,
                                                                           std::string_view key, CancelPoll& poll);
std::expected<std::optional<std::string_view>, JsonError> json_text_element(std::string_view text,
                                                                            std::int64_t index, CancelPoll& poll);

// `#>` on a JSON text, with the lenient steps of `navigate_path`: the
// value the path reaches, the last one in the text when repeated keys give
// several; the empty path gives the whole text.
std::expected<std::optional<std::string_view>, JsonError> json_text_at_path(std::string_view text,
                                                                            const JsonPath& steps, CancelPoll& poll);

// JSON_STRIP_NULLS of a JSON text: every object member whose value is null
// left out, repeated keys and their order kept, written compactly; numbers
// keep their spelling, strings are written again from their characters.
std::expected<std::string, JsonError> json_text_strip_nulls(std::string_view text, CancelPoll& poll);

}  // namespace roz::sql::json
