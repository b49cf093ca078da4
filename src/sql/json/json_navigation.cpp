#include "sql/json/json_navigation.h"

#include <cstring>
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
  JsonbHead head;
  if (auto st = peek_jsonb_head(bytes, head); st != JsonbHeadStatus::Ok) return std::unexpected(jsonb_head_error(st));
  return head.extent();
}

namespace {

// The payload of a container node of the wanted type, or nothing.
std::expected<std::optional<std::span<const std::uint8_t>>, JsonError> container_payload(
    std::span<const std::uint8_t> bytes, JsonbType wanted) {
  JsonbHead head;
  if (auto st = peek_jsonb_head(bytes, head); st != JsonbHeadStatus::Ok) return std::unexpected(jsonb_head_error(st));
  if (head.type != wanted) return std::nullopt;
  return bytes.subspan(head.header_size, static_cast<std::size_t>(head.payload_length));
}

}  // namespace

std::expected<std::optional<JsonbRange>, JsonError> jsonb_array_element(std::span<const std::uint8_t> bytes,
                                                                        std::int64_t index, CancelPoll& poll) {
  auto payload_or = container_payload(bytes, JsonbType::Array);
  if (!payload_or) return std::unexpected(payload_or.error());
  if (!*payload_or) return std::nullopt;
  const auto payload = **payload_or;
  const std::size_t base = static_cast<std::size_t>(payload.data() - bytes.data());
  // A negative index needs the element count, so those walks keep every
  // element's range; others stop at the element sought.
  std::vector<JsonbRange> elements;
  std::int64_t at = 0;
  for (std::size_t off = 0; off < payload.size(); ++at) {
    if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    JsonbHead head;
    if (auto st = peek_jsonb_head(payload.subspan(off), head); st != JsonbHeadStatus::Ok) {
      return std::unexpected(jsonb_head_error(st));
    }
    if (at == index) return JsonbRange{base + off, head.extent()};
    if (index < 0) elements.push_back(JsonbRange{base + off, head.extent()});
    off += head.extent();
  }
  if (index >= 0) return std::nullopt;
  auto found = resolve_index(index, elements.size());
  if (!found) return std::nullopt;
  return elements[*found];
}

std::expected<std::optional<JsonbRange>, JsonError> jsonb_object_field(std::span<const std::uint8_t> bytes,
                                                                       std::string_view key, CancelPoll& poll) {
  auto payload_or = container_payload(bytes, JsonbType::Object);
  if (!payload_or) return std::unexpected(payload_or.error());
  if (!*payload_or) return std::nullopt;
  const auto payload = **payload_or;
  const std::size_t base = static_cast<std::size_t>(payload.data() - bytes.data());
  for (std::size_t off = 0; off < payload.size();) {
    if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    JsonbHead key_head;
    if (auto st = peek_jsonb_head(payload.subspan(off), key_head); st != JsonbHeadStatus::Ok) {
      return std::unexpected(jsonb_head_error(st));
    }
    if (key_head.type != JsonbType::String) return std::unexpected(JsonError(JsonError::Code::JsonbObjectKeyNotString));
    const auto* key_bytes = reinterpret_cast<const char*>(payload.data() + off + key_head.header_size);
    off += key_head.extent();
    JsonbHead value_head;
    if (auto st = peek_jsonb_head(payload.subspan(off), value_head); st != JsonbHeadStatus::Ok) {
      return std::unexpected(jsonb_head_error(st));
    }
    if (key_head.payload_length == key.size()) {
      bool same;
      if (!poll.has_token()) {
        // Keys of one length often share a prefix; their last bytes tell
        // most of them apart without a call.
        same = key.empty() || (key_bytes[key.size() - 1] == key.back() &&
                               std::memcmp(key_bytes, key.data(), key.size()) == 0);
      } else {
        auto polled = equal_bytes_polled(key_bytes, key.data(), key.size(), poll);
        if (!polled) return std::unexpected(polled.error());
        same = *polled;
      }
      if (same) return JsonbRange{base + off, value_head.extent()};
    }
    off += value_head.extent();
  }
  return std::nullopt;
}

}  // namespace roz::sql::json
