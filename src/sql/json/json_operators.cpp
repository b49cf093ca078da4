#include "sql/json/json_operators.h"

#include <bit>
#include <cmath>

#include "platform/bytes.h"
#include "platform/fatal.h"
#include "sql/json/json_containment.h"
#include "sql/json/json_convert.h"
#include "sql/json/json_key_tests.h"
#include "sql/json/json_navigation.h"
#include "sql/json/json_number.h"
#include "sql/json/json_path_argument.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"
#include "sql/json/json_text_members.h"
#include "sql/json/jsonb.h"
#include "sql/types/utf8.h"

namespace roz::sql::json {

namespace {

using Result = std::expected<Value, SqlError>;
using Bytes = std::span<const std::uint8_t>;

std::unexpected<SqlError> interrupted() { return std::unexpected(SqlError::interrupted()); }
std::unexpected<SqlError> refuse(JsonError::Code code) { return std::unexpected(to_sql_error(JsonError(code))); }

std::string_view chars(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The member `->` and `->>` select in JSONB bytes: Text key or Integer index.
std::expected<std::optional<JsonbRange>, SqlError> jsonb_member(Bytes bytes, const Value& step, CancelPoll& poll) {
  if (step.kind() == ValueKind::Text) return lift(jsonb_object_field(bytes, step.as_text(), poll));
  if (step.kind() == ValueKind::Integer) return lift(jsonb_array_element(bytes, step.as_integer(), poll));
  return std::nullopt;
}

// A part of a JSON text: as JSON, its text as written; as text, a string's
// characters, NULL for null, and any other value's text as written.
Result json_text_part(std::expected<std::optional<std::string_view>, SqlError> found, bool as_text,
                      CancelPoll& poll) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return Value::null();
  const std::string_view text = **found;
  if (!as_text) return Value::json(text);
  if (text == "null") return Value::null();
  if (text.front() != '"') return Value::text(std::string(text));
  auto value = lift(parse_json_text(text, poll));
  if (!value) return std::unexpected(value.error());
  return Value::text(std::move(value->as_string()));
}

Result get(const Value& left, const Value& right, bool as_text, CancelPoll& poll) {
  if (left.kind() == ValueKind::Jsonb) {
    const Bytes bytes = left.as_bytes();
    auto range = jsonb_member(bytes, right, poll);
    if (!range) return std::unexpected(range.error());
    if (!*range) return Value::null();
    const Bytes node = bytes.subspan((*range)->offset, (*range)->length);
    if (!as_text) {
      if (auto ok = lift(poll.check()); !ok) return std::unexpected(ok.error());
      return Value::jsonb(node);
    }
    auto head = lift(read_jsonb_head(node));
    if (!head) return std::unexpected(head.error());
    const Bytes payload = node.subspan(head->header_size);
    switch (head->type) {
      case JsonbType::Null: return Value::null();
      case JsonbType::True: return Value::text("true");
      case JsonbType::False: return Value::text("false");
      case JsonbType::Integer:
        return Value::text(number_text_from_int(static_cast<std::int64_t>(platform::load_le<std::uint64_t>(payload))));
      case JsonbType::Real: {
        const double d = std::bit_cast<double>(platform::load_le<std::uint64_t>(payload));
        if (!std::isfinite(d)) return std::unexpected(to_sql_error(JsonError(JsonError::Code::NonFiniteJsonbNumber)));
        return Value::text(number_text_from_double(d));
      }
      case JsonbType::String: {
        if (!is_valid_utf8(payload)) return std::unexpected(to_sql_error(JsonError(JsonError::Code::JsonbStringNotUtf8)));
        if (auto ok = lift(poll.check()); !ok) return std::unexpected(ok.error());
        return Value::text(chars(payload));
      }
      case JsonbType::Array:
      case JsonbType::Object: {
        std::size_t pos = 0;
        auto doc = lift(decode_jsonb(node, pos, poll));
        if (!doc) return std::unexpected(doc.error());
        if (pos != node.size()) return std::unexpected(to_sql_error(JsonError(JsonError::Code::TrailingBytesInJsonb)));
        return json_text_form(*doc, poll);
      }
    }
    return Value::null();
  }
  // A JSON text is read first, so that a bad one is reported, and then
  // walked as written.
  auto doc = value_to_json(left, poll);
  if (!doc) return std::unexpected(doc.error());
  std::expected<std::optional<std::string_view>, JsonError> found = std::nullopt;
  if (right.kind() == ValueKind::Text) found = json_text_member(left.as_text(), right.as_text(), poll);
  if (right.kind() == ValueKind::Integer) found = json_text_element(left.as_text(), right.as_integer(), poll);
  return json_text_part(lift(std::move(found)), as_text, poll);
}

Result path(const Value& left, const Value& right, bool as_text, CancelPoll& poll) {
  auto doc = value_to_json(left, poll);
  if (!doc) return std::unexpected(doc.error());
  auto steps = parse_path_argument(right, poll);
  if (!steps) return std::unexpected(steps.error());
  if (left.kind() == ValueKind::Json) return json_text_part(lift(json_text_at_path(left.as_text(), *steps, poll)), as_text, poll);
  auto found = lift(navigate_path(*doc, *steps, poll));
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return Value::null();
  if (as_text) return json_text_form(**found, poll);
  return json_to_sql_value_cancellable(**found, left.data_type(), poll);
}

Result containment(const Value& container, const Value& candidate, CancelPoll& poll) {
  if (container.kind() == ValueKind::Jsonb && candidate.kind() == ValueKind::Jsonb) {
    auto r = lift(jsonb_contains(container.as_bytes(), candidate.as_bytes(), poll));
    if (!r) return std::unexpected(r.error());
    return Value::boolean(*r);
  }
  auto a = value_to_json(container, poll);
  if (!a) return std::unexpected(a.error());
  auto b = value_to_json(candidate, poll);
  if (!b) return std::unexpected(b.error());
  auto r = lift(json_tree_contains(*a, *b, poll));
  if (!r) return std::unexpected(r.error());
  return Value::boolean(*r);
}

Result delete_path(const Value& left, const Value& right, CancelPoll& poll) {
  auto doc = value_to_json(left, poll);
  if (!doc) return std::unexpected(doc.error());
  if (poll.cancelled()) return interrupted();
  auto steps = parse_path_argument(right, poll);
  if (!steps) return std::unexpected(steps.error());
  if (poll.cancelled()) return interrupted();
  if (!doc->is_container()) return refuse(JsonError::Code::DeletePathInScalar);
  // An empty document has nothing to remove, whatever the path holds.
  const bool empty = doc->is_array() ? doc->as_array().empty() : doc->as_object().size() == 0;
  if (!steps->empty() && !empty) {
    const PathStep last = std::move(steps->back());
    steps->pop_back();
    for (std::size_t i = 0; i < steps->size(); ++i) {
      if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    }
    auto found = lift(navigate_path_strict(*doc, *steps));
    if (!found) return std::unexpected(found.error());
    if (JsonValue* parent = *found) {
      if (auto ok = lift(check_edit_step(*parent, last, steps->size() + 1)); !ok) return std::unexpected(ok.error());
      if (const std::string* key = last.object_key(); parent->is_object() && key != nullptr) {
        parent->as_object().erase(*key);
      } else if (parent->is_array() && last.kind == PathStep::Kind::Index) {
        JsonArray& items = parent->as_array();
        if (auto at = resolve_index(last.index_value, items.size())) items.erase(items.begin() + static_cast<long>(*at));
      }
    }
    if (poll.cancelled()) return interrupted();
  }
  return json_to_sql_value_cancellable(std::move(*doc), left.data_type(), poll);
}

}  // namespace

Result eval_json_operator(JsonOperator op, const Value& left, const Value& right, const CancelFlag* token) {
  if (left.is_null() || right.is_null()) return Value::null();
  CancelPoll poll(token);
  switch (op) {
    case JsonOperator::HasKey: return json_has_key(left, right, poll);
    case JsonOperator::HasAnyKey: return json_has_any_key(left, right, poll);
    case JsonOperator::HasAllKeys: return json_has_all_keys(left, right, poll);
    default: break;
  }
  if (poll.cancelled()) return interrupted();
  if (!is_document(left)) return std::unexpected(not_a_document(left));
  Result r;
  switch (op) {
    case JsonOperator::Get: r = get(left, right, false, poll); break;
    case JsonOperator::GetText: r = get(left, right, true, poll); break;
    case JsonOperator::Path: r = path(left, right, false, poll); break;
    case JsonOperator::PathText: r = path(left, right, true, poll); break;
    case JsonOperator::Contains:
    case JsonOperator::ContainedBy:
      if (!is_document(right)) return std::unexpected(not_a_document(right));
      r = op == JsonOperator::Contains ? containment(left, right, poll) : containment(right, left, poll);
      break;
    case JsonOperator::DeletePath: r = delete_path(left, right, poll); break;
    // The key tests returned in the switch above; no other operator exists.
    default: platform::fatal("eval_json_operator: key tests are dispatched above");
  }
  if (r && poll.cancelled()) return interrupted();
  return r;
}

Result eval_json_delete(const Value& left, const Value& right, const CancelFlag* token) {
  if (left.is_null() || right.is_null()) return Value::null();
  CancelPoll poll(token);
  if (poll.cancelled()) return interrupted();
  if (!is_document(left)) return std::unexpected(not_a_document(left));
  auto doc = value_to_json(left, poll);
  if (!doc) return std::unexpected(doc.error());
  if (poll.cancelled()) return interrupted();
  const bool key_or_index = right.kind() == ValueKind::Text || right.kind() == ValueKind::Integer;
  if (!doc->is_container() && key_or_index) return refuse(JsonError::Code::DeleteFromScalar);
  if (doc->is_object() && right.kind() == ValueKind::Integer) return refuse(JsonError::Code::DeleteFromObjectByIndex);
  if (doc->is_object() && right.kind() == ValueKind::Text) {
    doc->as_object().erase(right.as_text());
  } else if (doc->is_array() && right.kind() == ValueKind::Integer) {
    JsonArray& items = doc->as_array();
    if (auto at = resolve_index(right.as_integer(), items.size())) items.erase(items.begin() + static_cast<long>(*at));
  } else if (doc->is_array() && right.kind() == ValueKind::Text) {
    const std::string_view text = right.as_text();
    JsonArray kept;
    for (JsonValue& e : doc->as_array()) {
      if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
      if (e.is_string() && e.as_string().size() == text.size()) {
        auto same = lift(equal_bytes_polled(e.as_string().data(), text.data(), text.size(), poll));
        if (!same) return std::unexpected(same.error());
        if (*same) continue;
      }
      kept.push_back(std::move(e));
    }
    doc->as_array() = std::move(kept);
  }
  auto r = json_to_sql_value_cancellable(std::move(*doc), left.data_type(), poll);
  if (r && poll.cancelled()) return interrupted();
  return r;
}

}  // namespace roz::sql::json
