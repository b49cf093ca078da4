#include "sql/json/json_tree_edits.h"

#include <vector>

#include "sql/json/json_convert.h"
#include "sql/json/json_error.h"
#include "sql/json/json_navigation.h"

namespace roz::sql::json {

namespace {

bool container_is_empty(const JsonValue& v) { return v.is_array() ? v.as_array().empty() : v.as_object().size() == 0; }

void edit_array(JsonArray& items, std::int64_t index, JsonValue value, bool insert_mode, bool extra) {
  const auto n = static_cast<std::int64_t>(items.size());
  std::int64_t i = index;
  if (i < 0) {
    // -i without overflow for INT64_MIN: before the start when -i > n.
    if (i < -n) {
      if (insert_mode || extra) items.insert(items.begin(), std::move(value));
      return;
    }
    i += n;
  }
  if (i > n) i = n;
  if (insert_mode) {
    if (extra && i < n) ++i;
    items.insert(items.begin() + i, std::move(value));
    return;
  }
  if (i < n) {
    items[static_cast<std::size_t>(i)] = std::move(value);
  } else if (extra) {
    items.push_back(std::move(value));
  }
}

std::expected<void, SqlError> strip(JsonValue& node, CancelPoll& poll) {
  if (auto ok = lift(poll.tick()); !ok) return ok;
  if (node.is_array()) {
    for (JsonValue& e : node.as_array()) {
      if (auto ok = strip(e, poll); !ok) return ok;
    }
    return {};
  }
  if (!node.is_object()) return {};
  std::vector<JsonMember> kept;
  kept.reserve(node.as_object().size());
  for (auto& [key, value] : node.as_object()) {
    if (auto ok = lift(poll.tick()); !ok) return ok;
    if (value.is_null()) continue;
    if (auto ok = strip(value, poll); !ok) return ok;
    kept.push_back(JsonMember{std::move(key), std::move(value)});
  }
  node.as_object() = JsonObject::from_members(std::move(kept));
  return {};
}

}  // namespace

std::expected<void, SqlError> json_set_at_path(JsonValue& document, const JsonPath& path, JsonValue value,
                                               bool insert_mode, bool extra) {
  if (!document.is_container()) return std::unexpected(to_sql_error(JsonError(JsonError::Code::SetPathInScalar)));
  if (path.empty()) return {};
  // Replacing in an empty document finds nothing to replace, whatever the
  // path holds.
  if (!insert_mode && !extra && container_is_empty(document)) return {};
  const JsonPath parent_steps(path.begin(), path.end() - 1);
  auto found = navigate_path_strict(document, parent_steps);
  if (!found) return std::unexpected(to_sql_error(found.error()));
  JsonValue* parent = *found;
  if (parent == nullptr) return {};
  const PathStep& last = path.back();
  if (auto ok = check_edit_step(*parent, last, path.size()); !ok) return std::unexpected(to_sql_error(ok.error()));
  if (parent->is_array() && last.kind == PathStep::Kind::Index) {
    edit_array(parent->as_array(), last.index_value, std::move(value), insert_mode, extra);
    return {};
  }
  const std::string* key = last.object_key();
  if (parent->is_object() && key != nullptr) {
    JsonObject& members = parent->as_object();
    if (JsonValue* existing = members.find(*key)) {
      if (insert_mode) return std::unexpected(to_sql_error(JsonError(JsonError::Code::CannotReplaceExistingKey)));
      *existing = std::move(value);
    } else if (insert_mode || extra) {
      members.insert_or_assign(*key, std::move(value));
    }
  }
  return {};
}

std::expected<void, SqlError> json_strip_nulls(JsonValue& document, CancelPoll& poll) { return strip(document, poll); }

}  // namespace roz::sql::json
