#include "sql/json/json_shape_functions.h"

#include "sql/json/json_convert.h"
#include "sql/json/json_reader.h"
#include "sql/json/jsonb.h"

namespace roz::sql::json {

namespace {

using Result = std::expected<Value, SqlError>;

const char* type_name(JsonbType type) {
  switch (type) {
    case JsonbType::Null: return "null";
    case JsonbType::True:
    case JsonbType::False: return "boolean";
    case JsonbType::Integer:
    case JsonbType::Real: return "number";
    case JsonbType::String: return "string";
    case JsonbType::Array: return "array";
    case JsonbType::Object: return "object";
  }
  return "null";
}

const char* type_name(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "boolean";
    case JsonValue::Kind::Number: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  return "null";
}

// The number of nodes (array) or key and value pairs (object) at the top of
// JSONB bytes whose head has the wanted type.
Result jsonb_length(std::span<const std::uint8_t> bytes, JsonbType wanted, JsonError::Code refusal,
                    CancelPoll& poll) {
  auto head = lift(read_jsonb_head(bytes));
  if (!head) return std::unexpected(head.error());
  if (head->type != wanted) return std::unexpected(to_sql_error(JsonError(refusal)));
  const auto payload = bytes.subspan(head->header_size, static_cast<std::size_t>(head->payload_length));
  const std::size_t nodes_per_item = wanted == JsonbType::Object ? 2 : 1;
  std::int64_t count = 0;
  for (std::size_t off = 0; off < payload.size(); ++count) {
    if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    for (std::size_t k = 0; k < nodes_per_item; ++k) {
      auto node = lift(read_jsonb_head(payload.subspan(off)));
      if (!node) return std::unexpected(node.error());
      off += node->extent();
    }
  }
  return Value::integer(count);
}

Result length(const Value& document, JsonbType wanted, JsonError::Code refusal, CancelPoll& poll) {
  if (document.kind() == ValueKind::Jsonb) return jsonb_length(document.as_bytes(), wanted, refusal, poll);
  auto doc = value_to_json(document, poll);
  if (!doc) return std::unexpected(doc.error());
  if (wanted == JsonbType::Array && doc->is_array()) return Value::integer(static_cast<std::int64_t>(doc->as_array().size()));
  if (wanted == JsonbType::Object && doc->is_object()) {
    return Value::integer(static_cast<std::int64_t>(doc->as_object().size()));
  }
  return std::unexpected(to_sql_error(JsonError(refusal)));
}

}  // namespace

Result json_typeof(const Value& document, CancelPoll& poll) {
  if (document.kind() == ValueKind::Jsonb) {
    auto head = lift(read_jsonb_head(document.as_bytes()));
    if (!head) return std::unexpected(head.error());
    return Value::text(type_name(head->type));
  }
  auto doc = value_to_json(document, poll);
  if (!doc) return std::unexpected(doc.error());
  return Value::text(type_name(doc->kind()));
}

Result json_array_length(const Value& document, CancelPoll& poll) {
  return length(document, JsonbType::Array, JsonError::Code::ArrayLengthOfNonArray, poll);
}

Result json_object_length(const Value& document, CancelPoll& poll) {
  return length(document, JsonbType::Object, JsonError::Code::ObjectLengthOfNonObject, poll);
}

Result json_valid(const Value& value, CancelPoll& poll) {
  if (value.kind() != ValueKind::Text && value.kind() != ValueKind::Json) return Value::boolean(false);
  auto doc = parse_json_text(value.as_text(), poll);
  if (doc) return Value::boolean(true);
  if (doc.error().is_interrupted()) return std::unexpected(to_sql_error(doc.error()));
  return Value::boolean(false);
}

}  // namespace roz::sql::json
