// Arguments against a tool's inputSchema: tools/call checks every argument
// object against the schema its tool lists before the tool runs, so a call
// the schema forbids (an empty confirmation, an unknown member, a number
// out of range) changes nothing, whatever the tool's own decoding lets
// through.
//
// The check knows the JSON Schema keywords the tools' schemas use (types,
// enum and const, numeric bounds, string and array lengths, distinct items,
// properties, required members, additionalProperties, member counts, anyOf,
// oneOf, allOf, not and if/then/else) and reads annotations as nothing.
// Numbers are compared exactly by their decimal text (2.0 and 1e1 are
// integers; 9007199254740992 is over 9007199254740991), string lengths are
// counted in characters, and members are visited in the object's order. A
// record nested in the arguments given as the array of its members (a form
// the tools read) is left to the tool.
//
// A refusal is worded as the tools word theirs: "{place} must be {what},
// got {given}", a missing member given as nothing, an unknown one by name
// with the names its object takes; `what` is read off the schema ("an
// integer from 1 to 100", "a non-empty string", "one of `lru`, `stale`").
// Among the forms of an anyOf or oneOf the one the value is meant for is
// named: the form whose constant member the value carries, or the only form
// of the value's JSON type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sql/json/json_value.h"

namespace roz::mcp {

// The first place where `arguments` (a tool call's argument object) breaks
// `schema`, as a refusal; none when they conform.
std::optional<std::string> schema_refusal(const sql::json::JsonValue& schema, const sql::json::JsonValue& arguments);

// The keywords of `schema`, at any depth, that the check does not know.
std::vector<std::string> unknown_schema_keywords(const sql::json::JsonValue& schema);

}  // namespace roz::mcp
