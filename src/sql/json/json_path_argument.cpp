#include "sql/json/json_path_argument.h"

#include "sql/json/json_convert.h"
#include "sql/json/json_navigation.h"
#include "sql/json/json_number.h"
#include "sql/types/ascii_text.h"
#include "sql/types/utf8.h"

namespace roz::sql::json {

namespace {

std::unexpected<SqlError> fail(JsonError::Code code) { return std::unexpected(to_sql_error(JsonError(code))); }

// {a, "b c" ,-1}: no quoting or escaping, a comma always separates, empty
// pieces are kept, and an unquoted null is no key at all.
std::expected<JsonPath, SqlError> parse_text_array(std::string_view inner, CancelPoll& poll) {
  JsonPath steps;
  for (std::size_t start = 0;;) {
    if (auto ok = poll.tick(); !ok) return std::unexpected(to_sql_error(ok.error()));
    const std::size_t comma = inner.find(',', start);
    std::string_view piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim_unicode_whitespace(piece);
    if (equals_ignoring_ascii_case(piece, "null")) {
      steps.push_back(PathStep::null_piece());
    } else {
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
      steps.push_back(PathStep::text_piece(std::string(piece)));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return steps;
}

}  // namespace

std::expected<JsonPath, SqlError> parse_path_argument(const Value& argument, CancelPoll& poll) {
  switch (argument.kind()) {
    case ValueKind::Json:
    case ValueKind::Jsonb: {
      auto doc = value_to_json(argument, poll);
      if (!doc) return std::unexpected(doc.error());
      if (!doc->is_array()) return fail(JsonError::Code::PathMustBeArray);
      JsonPath steps;
      for (const JsonValue& e : doc->as_array()) {
        if (auto ok = poll.tick(); !ok) return std::unexpected(to_sql_error(ok.error()));
        if (e.is_string()) {
          steps.push_back(PathStep::key(e.as_string()));
        } else if (e.is_number()) {
          auto index = parse_int64_text(e.number_text());
          if (!index) return fail(JsonError::Code::PathIndexOutOfRange);
          steps.push_back(PathStep::index(*index));
        } else {
          return fail(JsonError::Code::PathSegmentsNotStringsOrIntegers);
        }
      }
      return steps;
    }
    case ValueKind::Integer: return JsonPath{PathStep::index(argument.as_integer())};
    case ValueKind::Text: {
      const std::string_view text = argument.as_text();
      if (text.empty()) return JsonPath{PathStep::key("")};
      if (text.front() == '$') return lift(parse_simple_path(text, poll));
      if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        if (text.size() == 2) return JsonPath{};
        return parse_text_array(text.substr(1, text.size() - 2), poll);
      }
      return JsonPath{PathStep::key(std::string(text))};
    }
    default: return std::unexpected(SqlError::type_mismatch("TEXT or path array", argument.data_type().to_string()));
  }
}

std::expected<std::vector<std::string>, SqlError> parse_key_list_argument(const Value& argument, CancelPoll& poll) {
  switch (argument.kind()) {
    case ValueKind::Text: return std::vector<std::string>{std::string(argument.as_text())};
    case ValueKind::Json:
    case ValueKind::Jsonb: {
      auto doc = value_to_json(argument, poll);
      if (!doc) return std::unexpected(doc.error());
      if (!doc->is_array()) return fail(JsonError::Code::ExpectedJsonTextArray);
      std::vector<std::string> keys;
      for (JsonValue& e : doc->as_array()) {
        if (auto ok = poll.tick(); !ok) return std::unexpected(to_sql_error(ok.error()));
        if (!e.is_string()) return fail(JsonError::Code::ArrayElementsMustBeStrings);
        keys.push_back(std::move(e.as_string()));
      }
      return keys;
    }
    case ValueKind::Array: {
      // ARRAY['a','b']: NULL elements name no key and are passed over.
      std::vector<std::string> keys;
      for (const Value& e : argument.as_array()) {
        if (auto ok = poll.tick(); !ok) return std::unexpected(to_sql_error(ok.error()));
        if (e.is_null()) continue;
        if (e.kind() != ValueKind::Text) return fail(JsonError::Code::ArrayElementsMustBeStrings);
        auto key = lift(json_string_from_bytes(e.as_text(), poll));
        if (!key) return std::unexpected(key.error());
        keys.push_back(std::move(*key));
      }
      return keys;
    }
    default:
      return std::unexpected(SqlError::type_mismatch("TEXT array or JSON array", argument.data_type().to_string()));
  }
}

std::expected<const JsonValue*, SqlError> lookup_step(const JsonValue& document, const Value& step, CancelPoll& poll) {
  if (auto ok = poll.tick(); !ok) return std::unexpected(to_sql_error(ok.error()));
  if (document.is_object() && step.kind() == ValueKind::Text) return document.as_object().find(step.as_text());
  if (document.is_array() && step.kind() == ValueKind::Integer) {
    auto at = resolve_index(step.as_integer(), document.as_array().size());
    return at ? &document.as_array()[*at] : nullptr;
  }
  return nullptr;
}

std::optional<JsonValue> lookup_step_copy(const JsonValue& document, const Value& step) {
  CancelPoll none;
  const JsonValue* found = *lookup_step(document, step, none);
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace roz::sql::json
