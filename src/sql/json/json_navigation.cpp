#include "sql/json/json_navigation.h"

#include <algorithm>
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
    const std::string* key = step.object_key();
    return key ? current->as_object().find(*key) : nullptr;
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

std::expected<void, JsonError> check_edit_step(const JsonValue& parent, const PathStep& step, std::size_t position) {
  if (step.kind == PathStep::Kind::Null) return std::unexpected(JsonError::path_element_null(position));
  if (parent.is_array() && step.kind == PathStep::Kind::Key && step.from_text_array) {
    return std::unexpected(JsonError::path_element_not_integer(position, step.key_text));
  }
  return {};
}

std::expected<JsonValue*, JsonError> navigate_path_strict(JsonValue& document, const JsonPath& steps) {
  JsonValue* current = &document;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (auto ok = check_edit_step(*current, steps[i], i + 1); !ok) return std::unexpected(ok.error());
    current = step_into<JsonValue, false>(current, steps[i]);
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

namespace {

// `peek_jsonb_head` with the two commonest forms (the length in the nibble,
// or in one extension byte) read inline.
inline JsonbHeadStatus head_at(const std::uint8_t* p, const std::uint8_t* end, JsonbHead& head) {
  const std::uint8_t b = *p;
  const std::uint8_t nibble = b & 0x0F;
  if (b >= 0x80 || nibble > 12) [[unlikely]] {
    return peek_jsonb_head({p, static_cast<std::size_t>(end - p)}, head);
  }
  const auto room = static_cast<std::size_t>(end - p);
  std::size_t header = 1;
  std::size_t length = nibble;
  if (nibble == 12) {
    if (room < 2) return JsonbHeadStatus::TruncatedHeader;
    header = 2;
    length = p[1];
  }
  if (b < 0x30) {
    length = 0;
  } else if (b < 0x50) {
    length = 8;
  }
  head.header_size = static_cast<std::uint8_t>(header);
  head.type = static_cast<JsonbType>(b >> 4);
  head.payload_length = length;
  return length > room - header ? JsonbHeadStatus::PayloadTruncated : JsonbHeadStatus::Ok;
}

// The first eight bytes of a key as a big-endian number, zero-padded, so
// that comparing two such numbers compares the keys' first eight bytes in
// key order (unsigned bytes, a proper prefix first). Reads whole words when
// eight bytes are there to read.
inline std::uint64_t key_prefix(const std::uint8_t* p, std::size_t length, const std::uint8_t* limit) {
  std::uint64_t word = 0;
  if (limit - p >= 8) {
    std::memcpy(&word, p, 8);
    word = __builtin_bswap64(word);
    if (length < 8) word &= length == 0 ? 0 : ~std::uint64_t{0} << (8 * (8 - length));
    return word;
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(length, 8); ++i) word |= std::uint64_t{p[i]} << (56 - 8 * i);
  return word;
}

// The key sought, prepared once for a walk over an object's members.
struct SoughtKey {
  std::string_view text;
  std::uint64_t prefix;

  explicit SoughtKey(std::string_view key)
      : text(key),
        prefix(key_prefix(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                          reinterpret_cast<const std::uint8_t*>(key.data()) + key.size())) {}

  // <0, 0, >0 as the stored key sorts before, equal to or after this one.
  int compare(const std::uint8_t* stored, std::size_t length, const std::uint8_t* limit) const {
    const std::uint64_t word = key_prefix(stored, length, limit);
    if (word != prefix) return word < prefix ? -1 : 1;
    const std::size_t n = std::min(length, text.size());
    if (n > 8) {
      if (const int c = std::memcmp(stored + 8, text.data() + 8, n - 8); c != 0) return c;
    }
    return length < text.size() ? -1 : length > text.size() ? 1 : 0;
  }
};

}  // namespace

std::expected<std::optional<JsonbRange>, JsonError> jsonb_object_field(std::span<const std::uint8_t> bytes,
                                                                       std::string_view key, CancelPoll& poll) {
  auto payload_or = container_payload(bytes, JsonbType::Object);
  if (!payload_or) return std::unexpected(payload_or.error());
  if (!*payload_or) return std::nullopt;
  const auto payload = **payload_or;
  const std::uint8_t* const origin = bytes.data();
  const std::uint8_t* p = payload.data();
  const std::uint8_t* const end = p + payload.size();
  const SoughtKey sought(key);
  // Members are stored in ascending key order and stepped over by their
  // heads alone; the walk ends at the first key that is not below the one
  // sought. Only the bytes up to there are examined.
  while (p < end) {
    if (poll.has_token()) {
      if (auto ok = poll.tick(); !ok) return std::unexpected(ok.error());
    }
    JsonbHead key_head;
    if (auto st = head_at(p, end, key_head); st != JsonbHeadStatus::Ok) return std::unexpected(jsonb_head_error(st));
    if (key_head.type != JsonbType::String) return std::unexpected(JsonError(JsonError::Code::JsonbObjectKeyNotString));
    const std::uint8_t* const key_bytes = p + key_head.header_size;
    const auto key_length = static_cast<std::size_t>(key_head.payload_length);
    p = key_bytes + key_length;
    if (p >= end) return std::unexpected(jsonb_head_error(JsonbHeadStatus::Empty));
    JsonbHead value_head;
    if (auto st = head_at(p, end, value_head); st != JsonbHeadStatus::Ok) return std::unexpected(jsonb_head_error(st));
    int order;
    if (!poll.has_token() || key_length != key.size()) [[likely]] {
      order = sought.compare(key_bytes, key_length, end);
    } else {
      // A key of the sought length is compared block-wise with the flag read
      // before each block; unequal ones are then ordered by the plain
      // comparison.
      auto same = equal_bytes_polled(reinterpret_cast<const char*>(key_bytes), key.data(), key.size(), poll);
      if (!same) return std::unexpected(same.error());
      order = *same ? 0 : sought.compare(key_bytes, key_length, end);
    }
    if (order == 0) return JsonbRange{static_cast<std::size_t>(p - origin), value_head.extent()};
    if (order > 0) return std::nullopt;
    p += value_head.extent();
  }
  return std::nullopt;
}

}  // namespace roz::sql::json
