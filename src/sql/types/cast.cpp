#include "sql/types/cast.h"

#include <string>

#include "sql/fts/fts_literals.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_number.h"
#include "sql/json/json_reader.h"
#include "sql/types/ascii_text.h"
#include "sql/types/coerce.h"
#include "sql/types/display.h"
#include "sql/types/utf8.h"

namespace roz::sql {

namespace {

SqlError cannot_cast_text(std::string_view text, std::string_view target) {
  return SqlError::invalid_value("cannot cast '" + std::string(text) + "' to " + std::string(target));
}

SqlError cannot_cast(const Value& value, std::string_view target) {
  return SqlError::invalid_value("cannot cast " + value.data_type().to_string() + " to " + std::string(target));
}

std::expected<Value, SqlError> to_integer(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Integer: return value;
    case ValueKind::Boolean: return Value::integer(value.as_boolean() ? 1 : 0);
    case ValueKind::Real: return Value::integer(saturating_real_to_integer(value.as_real()));
    case ValueKind::Text: {
      const std::string_view text = trim_unicode_whitespace(value.as_text());
      if (auto n = json::parse_int64_text(text)) return Value::integer(*n);
      if (auto n = parse_integer_via_float(text)) return Value::integer(*n);
      return std::unexpected(cannot_cast_text(value.as_text(), "INTEGER"));
    }
    default: return std::unexpected(cannot_cast(value, "INTEGER"));
  }
}

std::expected<Value, SqlError> to_real(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Integer: return Value::real(static_cast<double>(value.as_integer()));
    case ValueKind::Real: return value;
    case ValueKind::Boolean: return Value::real(value.as_boolean() ? 1.0 : 0.0);
    case ValueKind::Text: {
      if (auto d = parse_sql_double(trim_unicode_whitespace(value.as_text()))) return Value::real(*d);
      return std::unexpected(cannot_cast_text(value.as_text(), "REAL"));
    }
    default: return std::unexpected(cannot_cast(value, "REAL"));
  }
}

std::expected<Value, SqlError> to_boolean(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Boolean: return value;
    case ValueKind::Integer: return Value::boolean(value.as_integer() != 0);
    case ValueKind::Text: {
      const std::string word = ascii_lower(trim_unicode_whitespace(value.as_text()));
      if (word == "1" || word == "true" || word == "yes" || word == "on") return Value::boolean(true);
      if (word == "0" || word == "false" || word == "no" || word == "off") return Value::boolean(false);
      return std::unexpected(cannot_cast_text(value.as_text(), "BOOLEAN"));
    }
    default: return std::unexpected(cannot_cast(value, "BOOLEAN"));
  }
}

std::expected<Value, SqlError> to_vector(const Value& value, DataType target) {
  const std::string dim = std::to_string(target.dim);
  switch (value.kind()) {
    case ValueKind::Text: return parse_vector_literal(value.as_text(), target.dim);
    case ValueKind::Vector:
      if (value.as_vector().size() == target.dim) return value;
      return std::unexpected(SqlError::invalid_value("cannot cast " + value.data_type().to_string() + " to VECTOR(" +
                                                     dim + ") (dim mismatch)"));
    default: return std::unexpected(cannot_cast(value, "VECTOR(" + dim + ")"));
  }
}

// Text copied in 8 KiB blocks with the flag read before each, then checked
// to be UTF-8.
std::expected<std::string, SqlError> copy_text_polled(std::string_view text, const json::CancelFlag* cancel) {
  json::CancelPoll poll(cancel);
  auto copy = json::lift(json::json_string_from_bytes(text, poll));
  if (!copy) return copy;
  if (!is_valid_utf8(*copy)) return std::unexpected(SqlError::invalid_value("JSON string was not UTF-8"));
  return copy;
}

// Render failures of the JSON rows name both types; cancellation passes
// through.
SqlError json_row_failure(const SqlError& error, const Value& value, DataType target) {
  if (error.is_interrupted()) return error;
  return SqlError::invalid_value("cannot cast " + value.data_type().to_string() + " to " + target.to_string());
}

// A TEXT (or JSON) value read as a JSON document. A text that is not one
// fails with the parser's message and position, as the cast of a literal
// does. Nothing when the pair is not one of these.
std::optional<std::expected<Value, SqlError>> document_from_text(const Value& value, DataType target,
                                                                 const json::CancelFlag* cancel) {
  const ValueKind from = value.kind();
  if (from != ValueKind::Text && from != ValueKind::Json) return std::nullopt;
  if (target.kind == ValueKind::Jsonb) return json_text_to_jsonb_cancellable(value.as_text(), cancel);
  if (target.kind != ValueKind::Json) return std::nullopt;
  if (from == ValueKind::Text) {
    if (auto ok = validate_json_text_cancellable(value.as_text(), cancel); !ok) return std::unexpected(ok.error());
  }
  auto copy = copy_text_polled(value.as_text(), cancel);
  if (!copy) return std::unexpected(copy.error());
  return Value::json(*copy);
}

// A TEXT read as a tsvector or tsquery literal; its syntax errors are
// reported, as a JSON text's are. Nothing for any other pair.
std::optional<std::expected<Value, SqlError>> full_text_from_text(const Value& value, DataType target,
                                                                  const json::CancelFlag* cancel) {
  if (value.kind() != ValueKind::Text) return std::nullopt;
  if (target.kind == ValueKind::TsVector) return fts::parse_tsvector_literal(value.as_text(), cancel);
  if (target.kind == ValueKind::TsQuery) return fts::parse_tsquery_literal(value.as_text(), cancel);
  return std::nullopt;
}

std::optional<std::expected<Value, SqlError>> cancellable_pair(const Value& value, DataType target,
                                                               const json::CancelFlag* cancel) {
  const ValueKind from = value.kind();
  const ValueKind to = target.kind;
  const auto json_row = [&](std::expected<Value, SqlError> r) -> std::expected<Value, SqlError> {
    if (!r) return std::unexpected(json_row_failure(r.error(), value, target));
    return r;
  };
  if (auto document = document_from_text(value, target, cancel)) return document;
  if (auto parsed = full_text_from_text(value, target, cancel)) return parsed;
  if (from == ValueKind::Json && to == ValueKind::Text) {
    return json_row([&]() -> std::expected<Value, SqlError> {
      auto copy = copy_text_polled(value.as_text(), cancel);
      if (!copy) return std::unexpected(copy.error());
      return Value::text(*copy);
    }());
  }
  if (from == ValueKind::Jsonb && (to == ValueKind::Text || to == ValueKind::Json)) {
    return json_row([&]() -> std::expected<Value, SqlError> {
      auto text = render_jsonb_text_cancellable(value.as_bytes(), cancel);
      if (!text) return std::unexpected(text.error());
      return to == ValueKind::Text ? Value::text(*text) : Value::json(*text);
    }());
  }
  if (from == ValueKind::Jsonb && to == ValueKind::Jsonb) return value;
  if (to == ValueKind::Text && (from == ValueKind::TsVector || from == ValueKind::TsQuery || from == ValueKind::Array)) {
    auto text = value_to_text_cancellable(value, cancel);
    if (!text) return std::unexpected(text.error());
    return Value::text(*text);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Value, SqlError> cast_value(const Value& value, DataType target) {
  if (value.is_null() || target.kind == ValueKind::Null) return Value::null();
  switch (target.kind) {
    case ValueKind::Integer: return to_integer(value);
    case ValueKind::Real: return to_real(value);
    case ValueKind::Text: {
      auto text = value_to_text(value);
      if (!text) return std::unexpected(text.error());
      return Value::text(*text);
    }
    case ValueKind::Blob:
      if (value.kind() == ValueKind::Text) return Value::blob(value.as_bytes());
      if (value.kind() == ValueKind::Blob) return value;
      return std::unexpected(cannot_cast(value, "BLOB"));
    case ValueKind::Boolean: return to_boolean(value);
    case ValueKind::Vector: return to_vector(value, target);
    default: {
      if (value.kind() == ValueKind::Text || (value.kind() == ValueKind::Json && target.kind == ValueKind::Jsonb)) {
        if (auto document = document_from_text(value, target, nullptr)) return std::move(*document);
      }
      if (auto parsed = full_text_from_text(value, target, nullptr)) return std::move(*parsed);
      auto converted = cast_from_text(value, target);
      if (!converted) return std::unexpected(cast_failure_error(value, target));
      return std::move(*converted);
    }
  }
}

std::expected<Value, SqlError> cast_untyped_text(const Value& text, DataType target) {
  if (target.kind == ValueKind::Integer && text.kind() == ValueKind::Text) {
    if (auto n = json::parse_int64_text(trim_unicode_whitespace(text.as_text()))) return Value::integer(*n);
    return std::unexpected(cannot_cast_text(text.as_text(), "INTEGER"));
  }
  if (target.kind == ValueKind::Boolean && text.kind() == ValueKind::Text) {
    const std::string word = ascii_lower(trim_unicode_whitespace(text.as_text()));
    if (word == "t") return Value::boolean(true);
    if (word == "f") return Value::boolean(false);
  }
  return cast_value(text, target);
}

std::expected<Value, SqlError> cast_value_cancellable(const Value& value, DataType target,
                                                      const json::CancelFlag* cancel) {
  if (cancel == nullptr) return cast_value(value, target);
  if (cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
  if (value.is_null()) return Value::null();
  auto handled = cancellable_pair(value, target, cancel);
  if (!handled) return cast_value(value, target);
  if (*handled && cancel->load(std::memory_order_relaxed)) return std::unexpected(SqlError::interrupted());
  return std::move(*handled);
}

std::expected<void, SqlError> validate_json_text_cancellable(std::string_view text, const json::CancelFlag* cancel) {
  json::CancelPoll poll(cancel);
  auto parsed = json::lift(json::parse_json_text(text, poll));
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::expected<Value, SqlError> json_text_to_jsonb_cancellable(std::string_view text, const json::CancelFlag* cancel) {
  return json::jsonb_value_from_text(text, cancel);
}

}  // namespace roz::sql
