#include "ai/payload_fields.h"

#include <cmath>

#include "llm/json_fields.h"
#include "mem/text_format.h"
#include "sql/json/json_number.h"

namespace roz::ai {

GraphResult<std::string> payload_str(const JsonValue& payload, std::string_view key, std::string_view record_kind) {
  const JsonValue* v = llm::member(payload, key);
  if (v == nullptr || !v->is_string()) {
    return std::unexpected(GraphError::malformed(std::string(record_kind), mem::format_text("missing string '{}'", key)));
  }
  return v->as_string();
}

std::optional<std::uint64_t> payload_u64(const JsonValue& payload, std::string_view key) {
  return llm::unsigned_of(llm::member(payload, key));
}

GraphResult<std::uint64_t> payload_required_u64(const JsonValue& payload, std::string_view key,
                                                std::string_view record_kind) {
  auto n = payload_u64(payload, key);
  if (!n) {
    return std::unexpected(GraphError::malformed(std::string(record_kind), mem::format_text("missing integer '{}'", key)));
  }
  return *n;
}

std::optional<std::string> payload_opt_str(const JsonValue& payload, std::string_view key) {
  const JsonValue* v = llm::member(payload, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

bool payload_bool(const JsonValue& payload, std::string_view key) {
  const JsonValue* v = llm::member(payload, key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::vector<std::string> payload_strings(const JsonValue& payload, std::string_view key) {
  std::vector<std::string> out;
  const JsonValue* v = llm::member(payload, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const JsonValue& item : v->as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

GraphError unknown_value(std::string_view record_kind, std::string_view field, std::string_view found) {
  return GraphError::malformed(std::string(record_kind), mem::format_text("unknown {} '{}'", field, found));
}

JsonValue json_double(double value) {
  if (!std::isfinite(value)) return JsonValue::null();
  return JsonValue::number(sql::json::number_text_from_double(value));
}

JsonValue json_opt_text(const std::optional<std::string>& text) {
  return text ? JsonValue::string(*text) : JsonValue::null();
}

}  // namespace roz::ai
