// Small readers and builders over the JSON document model, for the wire
// formats of the LLM services: answers are read member by member, and any
// member of the wrong kind reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/json_value.h"

namespace roz::llm {

using sql::json::JsonValue;

// The member of an object, or null when `value` is no object or lacks it.
const JsonValue* member(const JsonValue* value, std::string_view key);
inline const JsonValue* member(const JsonValue& value, std::string_view key) { return member(&value, key); }

// The string, or null when `value` is absent or no string.
const std::string* string_of(const JsonValue* value);

// A number written as plain decimal digits (no sign, fraction or exponent)
// within 64 bits.
std::optional<std::uint64_t> unsigned_of(const JsonValue* value);

JsonValue make_object(std::vector<sql::json::JsonMember> members);
JsonValue text(std::string_view s);
JsonValue unsigned_number(std::uint64_t n);
JsonValue string_array(const std::vector<std::string>& items);

}  // namespace roz::llm
