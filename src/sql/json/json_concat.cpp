#include "sql/json/json_concat.h"

#include "sql/json/json_convert.h"

namespace roz::sql::json {

namespace {

std::expected<void, SqlError> append_all(JsonArray& out, JsonArray from, CancelPoll& poll) {
  out.reserve(out.size() + from.size());
  for (JsonValue& item : from) {
    if (auto ok = lift(poll.tick()); !ok) return ok;
    out.push_back(std::move(item));
  }
  return {};
}

std::expected<JsonValue, SqlError> join(JsonValue a, JsonValue b, CancelPoll& poll) {
  if (a.is_object() && b.is_object()) {
    JsonObject& members = a.as_object();
    for (auto& [key, value] : b.as_object()) {
      if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
      members.insert_or_assign(std::move(key), std::move(value));
    }
    return a;
  }
  JsonArray out;
  if (a.is_array()) {
    if (auto ok = append_all(out, std::move(a.as_array()), poll); !ok) return std::unexpected(ok.error());
  } else {
    out.push_back(std::move(a));
  }
  if (b.is_array()) {
    if (auto ok = append_all(out, std::move(b.as_array()), poll); !ok) return std::unexpected(ok.error());
  } else {
    out.push_back(std::move(b));
  }
  return JsonValue::array(std::move(out));
}

}  // namespace

std::expected<Value, SqlError> json_concat(const Value& left, const Value& right, const CancelFlag* token) {
  CancelPoll poll(token);
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  auto a = value_to_json(left, poll);
  if (!a) return std::unexpected(a.error());
  auto b = value_to_json(right, poll);
  if (!b) return std::unexpected(b.error());
  auto joined = join(std::move(*a), std::move(*b), poll);
  if (!joined) return std::unexpected(joined.error());
  const bool jsonb = left.kind() == ValueKind::Jsonb || right.kind() == ValueKind::Jsonb;
  auto result = json_to_sql_value_cancellable(std::move(*joined), jsonb ? ValueKind::Jsonb : ValueKind::Json, poll);
  if (result && poll.cancelled()) return std::unexpected(SqlError::interrupted());
  return result;
}

}  // namespace roz::sql::json
