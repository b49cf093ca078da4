#include "sql/json/json_navigation.h"

#include <vector>

#include "sql/json/json_number.h"
#include "sql/json/jsonb.h"

namespace roz::sql::json {

std::optional<std::size_t> resolve_index(std::int64_t index, std::size_t size) {
  if (index >= 0) {
    if (static_cast<std::uint64_t>(index) < size) return static_cast<std::size_t>(index);
    return std::nullopt;
  }
  // -index without overflow for INT64_MIN.
  const std::uint64_t back = static_cast<std::uint64_t>(-(index + 1)) + 1;
  if (back <= size) return size - static_cast<std::size_t>(back);
  return std::nullopt;
}

namespace {

template <typename Value, bool Lenient>
Value* step_into(Value* current, const PathStep& step) {
  if (current->is_object()) {
    if (step.kind != PathStep::Kind::Key) return nullptr;
    return current->as_object().find(step.key_text);
  }
  if (current->is_array()) {
    std::optional<std::int64_t> index;
    if (step.kind == PathStep::Kind::Index) {
      index = step.index_value;
    } else if (Lenient && step.kind == PathStep::Kind::Key) {
      index = parse_int64_text(step.key_text);
    }
    if (!index) return nullptr;
    auto& items = current->as_array();
    auto at = resolve_index(*index, items.size());
    return at ? &items[*at] : nullptr;
  }
  return nullptr;
}

}  // namespace

std::expected<const JsonValue*, JsonError> navigate_path(const JsonValue& document, const JsonPath& steps,
                                                         CancelPoll& poll) {
  const JsonValue* current = &document;
  for (const PathStep& step : steps) {
    if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    current = step_into<const JsonValue, true>(current, step);
    if (current == nullptr) return nullptr;
  }
  return current;
}

std::optional<JsonValue> navigate_path_copy(const JsonValue& document, const JsonPath& steps) {
  CancelPoll none;
  const JsonValue* found = *navigate_path(document, steps, none);
  if (found == nullptr) return std::nullopt;
  return *found;
}

JsonValue* navigate_path_strict(JsonValue& document, const JsonPath& steps) {
  JsonValue* current = &document;
  for (const PathStep& step : steps) {
    current = step_into<JsonValue, false>(current, step);
    if (current == nullptr) return nullptr;
  }
  return current;
}

std::expected<std::size_t, JsonError> jsonb_node_extent(std::span<const std::uint8_t> bytes) {
  auto head = read_jsonb_head(bytes);
  if (!head) return std::unexpected(head.error());
  return head->extent();
}

std::expected<std::optional<JsonbRange>, JsonError> jsonb_array_element(std::span<const std::uint8_t> bytes,
                                                                        std::int64_t index, CancelPoll& poll) {
  auto head = read_jsonb_head(bytes);
  if (!head) return std::unexpected(head.error());
  if (head->type != JsonbType::Array) return std::nullopt;
  const std::size_t base = head->header_size;
  const auto payload = bytes.subspan(base, static_cast<std::size_t>(head->payload_length));
  // A negative index needs the element count, so those walks keep every
  // element's range; others stop at the element sought.
  std::vector<JsonbRange> elements;
  std::int64_t at = 0;
  for (std::size_t off = 0; off < payload.size(); ++at) {
    if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    auto len = jsonb_node_extent(payload.subspan(off));
    if (!len) return std::unexpected(len.error());
    if (at == index) return JsonbRange{base + off, *len};
    if (index < 0) elements.push_back(JsonbRange{base + off, *len});
    off += *len;
  }
  if (index >= 0) return std::nullopt;
  auto found = resolve_index(index, elements.size());
  if (!found) return std::nullopt;
  return elements[*found];
}

std::expected<std::optional<JsonbRange>, JsonError> jsonb_object_field(std::span<const std::uint8_t> bytes,
                                                                       std::string_view key, CancelPoll& poll) {
  auto head = read_jsonb_head(bytes);
  if (!head) return std::unexpected(head.error());
  if (head->type != JsonbType::Object) return std::nullopt;
  const std::size_t base = head->header_size;
  const auto payload = bytes.subspan(base, static_cast<std::size_t>(head->payload_length));
  for (std::size_t off = 0; off < payload.size();) {
    if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    auto key_head = read_jsonb_head(payload.subspan(off));
    if (!key_head) return std::unexpected(key_head.error());
    if (key_head->type != JsonbType::String) return std::unexpected(JsonError(JsonError::Code::JsonbObjectKeyNotString));
    const std::size_t key_at = off + key_head->header_size;
    off += key_head->extent();
    auto value_len = jsonb_node_extent(payload.subspan(off));
    if (!value_len) return std::unexpected(value_len.error());
    if (key_head->payload_length == key.size()) {
      auto same = equal_bytes_polled(reinterpret_cast<const char*>(payload.data() + key_at), key.data(), key.size(), poll);
      if (!same) return std::unexpected(same.error());
      if (*same) return JsonbRange{base + off, *value_len};
    }
    off += *value_len;
  }
  return std::nullopt;
}

}  // namespace roz::sql::json
