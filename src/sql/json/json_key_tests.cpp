#include "sql/json/json_key_tests.h"

#include "sql/json/json_convert.h"
#include "sql/json/json_navigation.h"
#include "sql/json/json_path_argument.h"
#include "sql/json/jsonb.h"

namespace roz::sql::json {

namespace {

std::expected<bool, SqlError> same_bytes(std::span<const std::uint8_t> stored, std::string_view key,
                                         const CancelPoll& poll) {
  if (stored.size() != key.size()) return false;
  return lift(equal_bytes_polled(reinterpret_cast<const char*>(stored.data()), key.data(), key.size(), poll));
}

// The top level of the bytes only; nested values are stepped over. An
// object is searched like `->` searches it.
std::expected<bool, SqlError> jsonb_has_key(std::span<const std::uint8_t> bytes, std::string_view key,
                                            CancelPoll& poll) {
  auto head = lift(read_jsonb_head(bytes));
  if (!head) return std::unexpected(head.error());
  if (head->type == JsonbType::Object) {
    auto found = lift(jsonb_object_field(bytes, key, poll));
    if (!found) return std::unexpected(found.error());
    return found->has_value();
  }
  if (head->type != JsonbType::Array) return false;
  const auto payload = bytes.subspan(head->header_size, static_cast<std::size_t>(head->payload_length));
  for (std::size_t off = 0; off < payload.size();) {
    if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    auto node = lift(read_jsonb_head(payload.subspan(off)));
    if (!node) return std::unexpected(node.error());
    const auto body = payload.subspan(off + node->header_size, static_cast<std::size_t>(node->payload_length));
    off += node->extent();
    if (node->type == JsonbType::String) {
      auto same = same_bytes(body, key, poll);
      if (!same || *same) return same;
    }
  }
  return false;
}

std::expected<bool, SqlError> tree_has_key(const JsonValue& doc, std::string_view key, CancelPoll& poll) {
  if (doc.is_object()) return doc.as_object().find(key) != nullptr;
  if (!doc.is_array()) return false;
  for (const JsonValue& e : doc.as_array()) {
    if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
    if (!e.is_string()) continue;
    const std::string& s = e.as_string();
    auto same = same_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, key, poll);
    if (!same || *same) return same;
  }
  return false;
}

// Runs a key test between the flag reads on entry and after the answer.
template <typename Body>
std::expected<Value, SqlError> guarded(CancelPoll& poll, Body body) {
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  std::expected<bool, SqlError> r = body();
  if (!r) return std::unexpected(r.error());
  if (poll.cancelled()) return std::unexpected(SqlError::interrupted());
  return Value::boolean(*r);
}

std::expected<Value, SqlError> any_or_all(const Value& document, const Value& keys, CancelPoll& poll, bool all) {
  return guarded(poll, [&]() -> std::expected<bool, SqlError> {
    auto doc = value_to_json(document, poll);
    if (!doc) return std::unexpected(doc.error());
    auto list = parse_key_list_argument(keys, poll);
    if (!list) return std::unexpected(list.error());
    if (!doc->is_object()) return all && list->empty();
    for (const std::string& k : *list) {
      if (auto ok = lift(poll.tick()); !ok) return std::unexpected(ok.error());
      const bool present = doc->as_object().find(k) != nullptr;
      if (present != all) return present;
    }
    return all;
  });
}

}  // namespace

std::expected<Value, SqlError> json_has_key(const Value& document, const Value& key, CancelPoll& poll) {
  return guarded(poll, [&]() -> std::expected<bool, SqlError> {
    if (key.kind() != ValueKind::Text) return std::unexpected(SqlError::type_mismatch("TEXT key", key.data_type().to_string()));
    if (document.kind() == ValueKind::Jsonb) return jsonb_has_key(document.as_bytes(), key.as_text(), poll);
    auto doc = value_to_json(document, poll);
    if (!doc) return std::unexpected(doc.error());
    return tree_has_key(*doc, key.as_text(), poll);
  });
}

std::expected<Value, SqlError> json_has_any_key(const Value& document, const Value& keys, CancelPoll& poll) {
  return any_or_all(document, keys, poll, false);
}

std::expected<Value, SqlError> json_has_all_keys(const Value& document, const Value& keys, CancelPoll& poll) {
  return any_or_all(document, keys, poll, true);
}

}  // namespace roz::sql::json
