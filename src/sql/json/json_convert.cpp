#include "sql/json/json_convert.h"

#include <cmath>

#include "sql/json/json_number.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/json/jsonb.h"
#include "sql/types/display.h"
#include "sql/types/value_limit.h"

namespace roz::sql::json {

namespace {

std::expected<JsonValue, SqlError> convert(const Value& value, CancelPoll& poll, std::size_t depth) {
  if (auto ok = poll.tick(); !ok) return std::unexpected(to_sql_error(ok.error()));
  switch (value.kind()) {
    case ValueKind::Null: return JsonValue::null();
    case ValueKind::Integer: return JsonValue::number(number_text_from_int(value.as_integer()));
    case ValueKind::Real: {
      const double d = value.as_real();
      if (!std::isfinite(d)) return std::unexpected(to_sql_error(JsonError(JsonError::Code::NonFiniteNumber)));
      return JsonValue::number(number_text_from_double(d));
    }
    case ValueKind::Text: {
      auto s = lift(json_string_from_bytes(value.as_text(), poll));
      if (!s) return std::unexpected(s.error());
      return JsonValue::string(std::move(*s));
    }
    case ValueKind::Blob: {
      if (auto ok = poll.check(); !ok) return std::unexpected(to_sql_error(ok.error()));
      static constexpr char kHex[] = "0123456789abcdef";
      const auto bytes = value.as_bytes();
      std::string hex;
      hex.reserve(bytes.size() * 2);
      for (std::uint8_t b : bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0x0F]);
      }
      if (auto ok = poll.check(); !ok) return std::unexpected(to_sql_error(ok.error()));
      return JsonValue::string(std::move(hex));
    }
    case ValueKind::Boolean: return JsonValue::boolean(value.as_boolean());
    case ValueKind::Json:
    case ValueKind::Jsonb: return value_to_json(value, poll);
    case ValueKind::Array: {
      if (depth + 1 > kMaxJsonNesting) return std::unexpected(to_sql_error(JsonError(JsonError::Code::NestingTooDeep)));
      JsonArray items;
      items.reserve(value.as_array().size());
      for (const Value& element : value.as_array()) {
        auto e = convert(element, poll, depth + 1);
        if (!e) return e;
        items.push_back(std::move(*e));
      }
      return JsonValue::array(std::move(items));
    }
    case ValueKind::Vector: {
      JsonArray items;
      items.reserve(value.as_vector().size());
      for (float f : value.as_vector()) {
        if (auto ok = poll.tick(); !ok) return std::unexpected(to_sql_error(ok.error()));
        items.push_back(std::isfinite(f) ? JsonValue::number(number_text_from_double(static_cast<double>(f)))
                                         : JsonValue::null());
      }
      return JsonValue::array(std::move(items));
    }
    case ValueKind::Time:
    case ValueKind::Date:
    case ValueKind::Timestamp:
    case ValueKind::Interval:
    case ValueKind::TsVector: {
      // A string of the value's text; damaged tsvector bytes are an error.
      auto text = value_to_text(value);
      if (!text) return std::unexpected(text.error());
      return JsonValue::string(std::move(*text));
    }
    case ValueKind::TsQuery: break;
  }
  // The tsquery text form comes with the full-text layer; until then it is
  // refused rather than guessed.
  return std::unexpected(SqlError::unsupported("JSON conversion of " + value.data_type().to_string() + " values"));
}

}  // namespace

SqlError to_sql_error(const JsonError& error) {
  if (error.is_interrupted()) return SqlError::interrupted();
  return SqlError::invalid_value(error.message());
}

SqlError not_a_document(const Value& value) {
  return SqlError::type_mismatch("JSON or JSONB", value.data_type().to_string());
}

bool is_document(const Value& value) { return value.kind() == ValueKind::Json || value.kind() == ValueKind::Jsonb; }

std::expected<JsonValue, SqlError> value_to_json(const Value& value, CancelPoll& poll) {
  switch (value.kind()) {
    case ValueKind::Json: return lift(parse_json_text(value.as_text(), poll));
    case ValueKind::Jsonb: return lift(decode_jsonb_document(value.as_bytes(), poll));
    default: return std::unexpected(not_a_document(value));
  }
}

std::expected<JsonValue, SqlError> to_json(const Value& value, CancelPoll& poll) { return convert(value, poll, 0); }

std::expected<Value, SqlError> json_to_sql_value(JsonValue document, DataType target) {
  CancelPoll none;
  return json_to_sql_value_cancellable(std::move(document), target, none);
}

std::expected<Value, SqlError> json_to_sql_value_cancellable(JsonValue document, DataType target, CancelPoll& poll) {
  switch (target.kind) {
    case ValueKind::Json: {
      auto text = lift(render_json(document, false, poll));
      if (!text) return std::unexpected(text.error());
      if (auto ok = check_value_size(text->size()); !ok) return std::unexpected(std::move(ok.error()));
      return Value::json(*text);
    }
    case ValueKind::Jsonb: {
      JsonbBytes bytes;
      if (auto ok = lift(encode_jsonb(document, bytes, poll)); !ok) return std::unexpected(ok.error());
      if (auto ok = check_value_size(bytes.size()); !ok) return std::unexpected(std::move(ok.error()));
      return Value::jsonb(bytes);
    }
    default:
      return std::unexpected(
          to_sql_error(JsonError::with_detail(JsonError::Code::CannotSerializeJsonTo, target.to_string())));
  }
}

std::expected<Value, SqlError> json_text_form(const JsonValue& value, CancelPoll& poll) {
  if (value.is_null()) return Value::null();
  if (value.is_string()) {
    if (!poll.has_token()) return Value::text(value.as_string());
    auto s = lift(json_string_from_bytes(value.as_string(), poll));
    if (!s) return std::unexpected(s.error());
    return Value::text(*s);
  }
  auto text = lift(render_json(value, false, poll));
  if (!text) return std::unexpected(text.error());
  return Value::text(*text);
}

std::expected<Value, SqlError> jsonb_value_from_text(std::string_view text, const CancelFlag* token) {
  CancelPoll poll(token);
  auto bytes = lift(jsonb_from_text(text, poll));
  if (!bytes) return std::unexpected(bytes.error());
  return Value::jsonb(*bytes);
}

}  // namespace roz::sql::json
