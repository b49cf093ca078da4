#include "llm/json_fields.h"

#include "llm/decimal.h"

namespace roz::llm {

const JsonValue* member(const JsonValue* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->as_object().find(key);
}

const std::string* string_of(const JsonValue* value) {
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::optional<std::uint64_t> unsigned_of(const JsonValue* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Number texts never start with "+", so only plain digits get through.
  return parse_u64_decimal(value->number_text());
}

JsonValue make_object(std::vector<sql::json::JsonMember> members) {
  return JsonValue::object(sql::json::JsonObject::from_members(std::move(members)));
}

JsonValue text(std::string_view s) { return JsonValue::string(std::string(s)); }

JsonValue unsigned_number(std::uint64_t n) { return JsonValue::number(std::to_string(n)); }

JsonValue string_array(const std::vector<std::string>& items) {
  sql::json::JsonArray out;
  for (const std::string& s : items) out.push_back(JsonValue::string(s));
  return JsonValue::array(std::move(out));
}

}  // namespace roz::llm
