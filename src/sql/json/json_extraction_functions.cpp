#include "sql/json/json_extraction_functions.h"

#include <string>

#include "sql/json/json_convert.h"
#include "sql/json/json_navigation.h"
#include "sql/json/json_number.h"
#include "sql/json/path_step.h"
#include "sql/types/display.h"

namespace roz::sql::json {

namespace {

using Result = std::expected<Value, SqlError>;

// The child an element selects, moved out of its parent; none ends the walk.
std::expected<std::optional<JsonValue>, SqlError> take_child(JsonValue& parent, std::string_view element) {
  if (parent.is_array()) {
    const auto index = parse_int64_text(element);
    if (!index) {
      return std::unexpected(
          to_sql_error(JsonError::with_detail(JsonError::Code::ArrayPathKeyNotInteger, std::string(element))));
    }
    JsonArray& items = parent.as_array();
    const auto at = resolve_index(*index, items.size());
    if (!at) return std::nullopt;
    return std::move(items[*at]);
  }
  if (parent.is_object()) {
    JsonValue* member = parent.as_object().find(element);
    if (member == nullptr) return std::nullopt;
    return std::move(*member);
  }
  return std::nullopt;
}

}  // namespace

Result json_extract(const Value& document, const Value& path, CancelPoll& poll) {
  if (path.kind() != ValueKind::Text) return std::unexpected(SqlError::type_mismatch("TEXT path", path.data_type().to_string()));
  auto doc = value_to_json(document, poll);
  if (!doc) return std::unexpected(doc.error());
  auto steps = lift(parse_simple_path(path.as_text(), poll));
  if (!steps) return std::unexpected(steps.error());
  auto found = lift(navigate_path(*doc, *steps, poll));
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return Value::null();
  return json_text_form(**found, poll);
}

Result json_extract_path(std::span<const Value> args, DataType target, bool as_text, CancelPoll& poll) {
  auto doc = value_to_json(args[0], poll);
  if (!doc) return std::unexpected(doc.error());
  JsonValue current = std::move(*doc);
  for (const Value& element : args.subspan(1)) {
    if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    if (element.is_null()) return Value::null();
    const bool text = element.kind() == ValueKind::Text;
    const std::string shown = text ? std::string() : format_value(element);
    auto child = take_child(current, text ? element.as_text() : std::string_view(shown));
    if (!child) return std::unexpected(child.error());
    if (!*child) return Value::null();
    // Moved out first: assigning the child to its own ancestor would free it.
    current = std::move(**child);
  }
  if (as_text) return json_text_form(current, poll);
  return json_to_sql_value_cancellable(std::move(current), target, poll);
}

}  // namespace roz::sql::json
