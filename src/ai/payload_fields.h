// Reading and writing the JSON payloads of belief-graph atoms.
//
// Readers never fail on a member of the wrong kind except where a record
// requires it (`payload_str`, `payload_required_u64`); the others read such
// a member as absent. Integers are accepted only as an optional "+" and
// decimal digits that fit the width; numbers that are not finite are
// written as JSON null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/graph_error.h"
#include "sql/json/json_value.h"

namespace roz::ai {

using sql::json::JsonValue;

// The text under `key`, or malformed `record_kind` "missing string '{key}'".
GraphResult<std::string> payload_str(const JsonValue& payload, std::string_view key, std::string_view record_kind);
// The integer under `key`, or malformed `record_kind` "missing integer '{key}'".
GraphResult<std::uint64_t> payload_required_u64(const JsonValue& payload, std::string_view key,
                                                std::string_view record_kind);

std::optional<std::uint64_t> payload_u64(const JsonValue& payload, std::string_view key);
std::optional<std::string> payload_opt_str(const JsonValue& payload, std::string_view key);
bool payload_bool(const JsonValue& payload, std::string_view key);
// The string elements of the array under `key`, others skipped.
std::vector<std::string> payload_strings(const JsonValue& payload, std::string_view key);

// The malformed "unknown {field} '{found}'" detail.
GraphError unknown_value(std::string_view record_kind, std::string_view field, std::string_view found);

// Null when not finite. Whole integers, texts and text arrays are built
// with the LLM layer's builders (llm/json_fields.h).
JsonValue json_double(double value);
JsonValue json_opt_text(const std::optional<std::string>& text);  // null when absent

}  // namespace roz::ai
