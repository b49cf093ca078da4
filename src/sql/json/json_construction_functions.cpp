#include "sql/json/json_construction_functions.h"

#include <string>
#include <vector>

#include "sql/json/json_convert.h"
#include "sql/json/json_path_argument.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/json/json_text_members.h"
#include "sql/json/json_tree_edits.h"
#include "sql/types/display.h"

namespace roz::sql::json {

namespace {

using Result = std::expected<Value, SqlError>;

std::unexpected<SqlError> refuse(JsonError::Code code) { return std::unexpected(to_sql_error(JsonError(code))); }

Result object_from_array(const Value& argument, CancelPoll& poll) {
  auto doc = value_to_json(argument, poll);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return refuse(JsonError::Code::ObjectExpectsTextArray);
  JsonArray& items = doc->as_array();
  JsonObject object;
  // An unpaired last element is left out.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    if (!items[i].is_string()) return refuse(JsonError::Code::ObjectKeyMustBeString);
    object.insert_or_assign(std::move(items[i].as_string()), std::move(items[i + 1]));
  }
  return json_to_sql_value_cancellable(JsonValue::object(std::move(object)), ValueKind::Json, poll);
}

Result object_from_lists(const Value& keys_argument, const Value& values_argument, CancelPoll& poll) {
  auto keys = parse_key_list_argument(keys_argument, poll);
  if (!keys) return std::unexpected(keys.error());
  auto values = parse_key_list_argument(values_argument, poll);
  if (!values) return std::unexpected(values.error());
  if (keys->size() != values->size()) return refuse(JsonError::Code::ObjectKeysValuesLength);
  JsonObject object;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    object.insert_or_assign(std::move((*keys)[i]), JsonValue::string(std::move((*values)[i])));
  }
  return json_to_sql_value_cancellable(JsonValue::object(std::move(object)), ValueKind::Json, poll);
}

Result edit(const Value& target_document, const Value& path, const Value& new_value, bool insert_mode, bool extra,
            DataType target, CancelPoll& poll) {
  auto doc = value_to_json(target_document, poll);
  if (!doc) return std::unexpected(doc.error());
  auto steps = parse_path_argument(path, poll);
  if (!steps) return std::unexpected(steps.error());
  auto value = new_value.kind() == ValueKind::Text ? lift(parse_json_text(new_value.as_text(), poll))
                                                   : to_json(new_value, poll);
  if (!value) return std::unexpected(value.error());
  if (auto ok = lift(poll.check()); !ok) return std::unexpected(ok.error());
  if (auto ok = json_set_at_path(*doc, *steps, std::move(*value), insert_mode, extra); !ok) {
    return std::unexpected(ok.error());
  }
  return json_to_sql_value_cancellable(std::move(*doc), target, poll);
}

}  // namespace

Result to_json_value(const Value& value, DataType target, CancelPoll& poll) {
  auto doc = to_json(value, poll);
  if (!doc) return std::unexpected(doc.error());
  return json_to_sql_value_cancellable(std::move(*doc), target, poll);
}

Result json_build_array(std::span<const Value> args, DataType target, CancelPoll& poll) {
  JsonArray items;
  items.reserve(args.size());
  for (const Value& arg : args) {
    if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    auto item = to_json(arg, poll);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return json_to_sql_value_cancellable(JsonValue::array(std::move(items)), target, poll);
}

Result json_build_object(std::span<const Value> args, DataType target, CancelPoll& poll) {
  if (args.size() % 2 != 0) return refuse(JsonError::Code::BuildObjectOddArguments);
  std::vector<JsonMember> members;
  members.reserve(args.size() / 2);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    const Value& key = args[i];
    if (key.is_null()) continue;
    auto value = to_json(args[i + 1], poll);
    if (!value) return std::unexpected(value.error());
    members.push_back(
        JsonMember{key.kind() == ValueKind::Text ? std::string(key.as_text()) : format_value(key), std::move(*value)});
  }
  // Of a key given twice the later value stays, as members are ordered.
  return json_to_sql_value_cancellable(JsonValue::object(JsonObject::from_members(std::move(members))), target, poll);
}

Result json_object(std::span<const Value> args, CancelPoll& poll) {
  if (args.size() == 1) return object_from_array(args[0], poll);
  if (args.size() == 2) return object_from_lists(args[0], args[1], poll);
  return refuse(JsonError::Code::ObjectArgumentCount);
}

Result json_set(const Value& target_document, const Value& path, const Value& new_value, bool create_missing,
                DataType target, CancelPoll& poll) {
  return edit(target_document, path, new_value, false, create_missing, target, poll);
}

Result json_insert(const Value& target_document, const Value& path, const Value& new_value, bool insert_after,
                   DataType target, CancelPoll& poll) {
  return edit(target_document, path, new_value, true, insert_after, target, poll);
}

Result json_strip_nulls(const Value& document, DataType target, CancelPoll& poll) {
  auto doc = value_to_json(document, poll);
  if (!doc) return std::unexpected(doc.error());
  if (document.kind() == ValueKind::Json && target.kind == ValueKind::Json) {
    auto text = lift(json_text_strip_nulls(document.as_text(), poll));
    if (!text) return std::unexpected(text.error());
    return Value::json(*text);
  }
  if (auto ok = json_strip_nulls(*doc, poll); !ok) return std::unexpected(ok.error());
  return json_to_sql_value_cancellable(std::move(*doc), target, poll);
}

Result json_pretty(const Value& document, CancelPoll& poll) {
  auto doc = value_to_json(document, poll);
  if (!doc) return std::unexpected(doc.error());
  auto text = lift(render_json(*doc, true, poll));
  if (!text) return std::unexpected(text.error());
  return Value::text(*text);
}

}  // namespace roz::sql::json
