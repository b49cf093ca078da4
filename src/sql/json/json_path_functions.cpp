#include "sql/json/json_path_functions.h"

#include <optional>
#include <string>
#include <string_view>

#include "sql/json/json_convert.h"
#include "sql/json/json_path_evaluation.h"

namespace roz::sql::json {

namespace {

using Result = std::expected<Value, SqlError>;

// The lower-case name that the body's own messages carry.
std::string_view body_name(PathFunction function) {
  switch (function) {
    case PathFunction::Exists: return "jsonb_path_exists";
    case PathFunction::ExistsTz: return "jsonb_path_exists_tz";
    case PathFunction::Match: return "jsonb_path_match";
    case PathFunction::MatchTz: return "jsonb_path_match_tz";
    case PathFunction::QueryArray: return "jsonb_path_query_array";
    case PathFunction::QueryArrayTz: return "jsonb_path_query_array_tz";
    case PathFunction::QueryFirst: return "jsonb_path_query_first";
    case PathFunction::QueryFirstTz: return "jsonb_path_query_first_tz";
  }
  return "jsonb_path_exists";
}

bool allows_time_zone(PathFunction function) {
  switch (function) {
    case PathFunction::ExistsTz:
    case PathFunction::MatchTz:
    case PathFunction::QueryArrayTz:
    case PathFunction::QueryFirstTz: return true;
    default: return false;
  }
}

SqlError body_error(JsonError::Code code, PathFunction function) {
  return to_sql_error(JsonError::with_detail(code, std::string(body_name(function))));
}

Result to_jsonb(JsonValue item, CancelPoll& poll) {
  return json_to_sql_value_cancellable(std::move(item), DataType(ValueKind::Jsonb), poll);
}

// MATCH: exactly one item, a boolean, or JSON null for an unknown
// predicate (NULL); anything else is NULL when silent.
Result match_result(PathFunction function, const std::vector<JsonValue>& items, bool silent) {
  if (items.size() != 1) {
    if (silent) return Value::null();
    return std::unexpected(body_error(JsonError::Code::PathMatchNotOneBoolean, function));
  }
  if (items[0].is_null()) return Value::null();
  if (!items[0].is_bool()) {
    if (silent) return Value::null();
    return std::unexpected(body_error(JsonError::Code::PathMatchResultNotBoolean, function));
  }
  return Value::boolean(items[0].as_bool());
}

}  // namespace

Result jsonb_path_function(PathFunction function, std::span<const Value> args, CancelPoll& poll) {
  if (args.size() > 4) return std::unexpected(body_error(JsonError::Code::PathFunctionArgumentCount, function));
  auto target = read_path_target(args[0], args[1], poll);
  if (!target) return std::unexpected(std::move(target.error()));
  std::optional<JsonValue> vars;
  if (args.size() > 2) {
    auto read = json_path_vars_argument(args[2], poll);
    if (!read) return std::unexpected(std::move(read.error()));
    vars = std::move(*read);
  }
  bool silent = false;
  if (args.size() > 3) {
    auto read = json_path_silent_argument(args[3]);
    if (!read) return std::unexpected(std::move(read.error()));
    silent = *read;
  }
  const PathRunOptions options{vars ? &*vars : nullptr, allows_time_zone(function), silent, poll.flag()};
  const JsonValue& document = target->document;
  const std::string_view path = target->path;

  switch (function) {
    case PathFunction::Exists:
    case PathFunction::ExistsTz: {
      auto found = json_path_exists(document, path, options);
      if (!found) return std::unexpected(std::move(found.error()));
      return *found ? Value::boolean(**found) : Value::null();
    }
    case PathFunction::Match:
    case PathFunction::MatchTz: {
      auto items = json_path_query(document, path, options);
      if (!items) return std::unexpected(std::move(items.error()));
      return match_result(function, *items, silent);
    }
    case PathFunction::QueryArray:
    case PathFunction::QueryArrayTz: {
      auto items = json_path_query(document, path, options);
      if (!items) return std::unexpected(std::move(items.error()));
      return to_jsonb(JsonValue::array(std::move(*items)), poll);
    }
    case PathFunction::QueryFirst:
    case PathFunction::QueryFirstTz: {
      auto first = json_path_query_first(document, path, options);
      if (!first) return std::unexpected(std::move(first.error()));
      if (!*first) return Value::null();
      return to_jsonb(std::move(**first), poll);
    }
  }
  return Value::null();
}

Result json_exists(const Value& document, const Value& path, CancelPoll& poll) {
  auto target = read_path_target(document, path, poll);
  if (!target) return std::unexpected(std::move(target.error()));
  auto found = json_path_exists(target->document, target->path, cancellable(poll));
  if (!found) return std::unexpected(std::move(found.error()));
  return Value::boolean(found->value_or(false));
}

Result json_query(const Value& document, const Value& path, CancelPoll& poll) {
  auto target = read_path_target(document, path, poll);
  if (!target) return std::unexpected(std::move(target.error()));
  auto items = json_path_query(target->document, target->path, cancellable(poll));
  if (!items) return std::unexpected(std::move(items.error()));
  if (items->empty()) return Value::null();
  if (items->size() == 1) return to_jsonb(std::move(items->front()), poll);
  return to_jsonb(JsonValue::array(std::move(*items)), poll);
}

Result json_value(const Value& document, const Value& path, CancelPoll& poll) {
  auto target = read_path_target(document, path, poll);
  if (!target) return std::unexpected(std::move(target.error()));
  auto first = json_path_query_first(target->document, target->path, cancellable(poll));
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return Value::null();
  return json_text_form(**first, poll);
}

}  // namespace roz::sql::json
