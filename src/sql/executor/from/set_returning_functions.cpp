#include "sql/executor/from/set_returning_functions.h"

#include <string>
#include <utility>

#include "sql/executor/exec_support.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/json/json_text_members.h"
#include "sql/types/ascii_text.h"

namespace roz::sql {

namespace {

enum class Shape : std::uint8_t { Each, EachText, Keys, Elements, ElementsText };

struct Function {
  std::string_view name;
  Shape shape;
};

constexpr Function kFunctions[] = {
    {"JSON_EACH", Shape::Each},
    {"JSONB_EACH", Shape::Each},
    {"JSON_EACH_TEXT", Shape::EachText},
    {"JSONB_EACH_TEXT", Shape::EachText},
    {"JSON_OBJECT_KEYS", Shape::Keys},
    {"JSONB_OBJECT_KEYS", Shape::Keys},
    {"JSON_ARRAY_ELEMENTS", Shape::Elements},
    {"JSONB_ARRAY_ELEMENTS", Shape::Elements},
    {"JSON_ARRAY_ELEMENTS_TEXT", Shape::ElementsText},
    {"JSONB_ARRAY_ELEMENTS_TEXT", Shape::ElementsText},
};

const Function* find_function(std::string_view name) {
  const std::string upper = ascii_upper(name);
  for (const Function& f : kFunctions) {
    if (f.name == upper) return &f;
  }
  return nullptr;
}

bool is_object_shape(Shape s) { return s == Shape::Each || s == Shape::EachText || s == Shape::Keys; }

std::expected<Value, SqlError> text_of(const json::JsonValue& v, json::CancelPoll& poll) {
  if (v.is_string()) {
    ROZ_EX_TRY(text, json::lift(json::json_string_from_bytes(v.as_string(), poll)));
    return Value::text(text);
  }
  ROZ_EX_TRY(text, json::lift(json::render_json(v, false, poll)));
  return Value::text(text);
}

// A JSON text gives its members and elements as written: repeated keys
// all come out, in the order written, with their values' own text.
std::expected<void, SqlError> json_text_rows(std::string_view text, Shape shape, json::CancelPoll& poll,
                                             std::vector<Row>& rows) {
  const auto value_of = [&](std::string_view part, bool as_text) -> std::expected<Value, SqlError> {
    if (!as_text || part.front() != '"') return as_text ? Value::text(part) : Value::json(part);
    ROZ_EX_TRY(decoded, json::lift(json::parse_json_text(part, poll)));
    return Value::text(decoded.as_string());
  };
  if (is_object_shape(shape)) {
    ROZ_EX_TRY(members, json::lift(json::json_text_members(text, poll)));
    rows.reserve(members.size());
    for (json::JsonTextMember& member : members) {
      Row row;
      row.reserve(2);
      row.push_back(Value::text(member.key));
      if (shape != Shape::Keys) {
        ROZ_EX_TRY(value, value_of(member.text, shape == Shape::EachText));
        row.push_back(std::move(value));
      }
      rows.push_back(std::move(row));
    }
    return {};
  }
  ROZ_EX_TRY(elements, json::lift(json::json_text_elements(text, poll)));
  rows.reserve(elements.size());
  for (std::string_view element : elements) {
    ROZ_EX_TRY(value, value_of(element, shape == Shape::ElementsText));
    Row row;
    row.push_back(std::move(value));
    rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace

bool is_set_returning_function(std::string_view name) { return find_function(name) != nullptr; }

std::expected<QueryResult, SqlError> execute_set_returning_function(std::string_view name,
                                                                    std::span<const Value> arguments,
                                                                    const json::CancelFlag* cancel) {
  ROZ_EX_CHECK(check_cancel(cancel));
  const Function* f = find_function(name);
  if (f == nullptr) return std::unexpected(SqlError::unsupported("set-returning function: " + std::string(name)));
  if (arguments.size() != 1) return std::unexpected(SqlError::invalid_value(std::string(name) + " requires 1 argument"));
  QueryResult out;
  switch (f->shape) {
    case Shape::Each:
    case Shape::EachText: out.columns = {"key", "value"}; break;
    case Shape::Keys: out.columns = {"key"}; break;
    default: out.columns = {"value"}; break;
  }
  if (arguments[0].is_null()) return out;
  json::CancelPoll poll(cancel);
  ROZ_EX_TRY(document, json::value_to_json(arguments[0], poll));
  const bool object = is_object_shape(f->shape);
  if (object && !document.is_object()) {
    return std::unexpected(SqlError::invalid_value(std::string(name) + " requires JSON object"));
  }
  if (!object && !document.is_array()) {
    return std::unexpected(SqlError::invalid_value(std::string(name) + " requires JSON array"));
  }
  const DataType value_type{ascii_upper(name).starts_with("JSONB") ? ValueKind::Jsonb : ValueKind::Json};
  auto value_of = [&](const json::JsonValue& v, bool text) -> std::expected<Value, SqlError> {
    if (text) return text_of(v, poll);
    return json::json_to_sql_value_cancellable(v, value_type, poll);
  };
  if (arguments[0].kind() == ValueKind::Json) {
    ROZ_EX_CHECK(json_text_rows(arguments[0].as_text(), f->shape, poll, out.rows));
  } else if (object) {
    out.rows.reserve(document.as_object().size());
    for (const json::JsonMember& member : document.as_object()) {
      ROZ_EX_CHECK(json::lift(poll.tick()));
      Row row;
      row.reserve(2);
      row.push_back(Value::text(member.key));
      if (f->shape != Shape::Keys) {
        ROZ_EX_TRY(value, value_of(member.value, f->shape == Shape::EachText));
        row.push_back(std::move(value));
      }
      out.rows.push_back(std::move(row));
    }
  } else {
    out.rows.reserve(document.as_array().size());
    for (const json::JsonValue& element : document.as_array()) {
      ROZ_EX_CHECK(json::lift(poll.tick()));
      ROZ_EX_TRY(value, value_of(element, f->shape == Shape::ElementsText));
      Row row;
      row.push_back(std::move(value));
      out.rows.push_back(std::move(row));
    }
  }
  ROZ_EX_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace roz::sql
