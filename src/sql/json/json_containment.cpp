#include "sql/json/json_containment.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "sql/json/jsonb.h"

namespace roz::sql::json {

namespace {

using Bytes = std::span<const std::uint8_t>;

template <bool Polled>
class TreeContainment {
 public:
  explicit TreeContainment(CancelPoll* poll) : poll_(poll) {}

  std::expected<bool, JsonError> contains(const JsonValue& a, const JsonValue& b, bool top) {
    if (auto ok = tick(); !ok) return std::unexpected(ok.error());
    if (a.is_object()) {
      if (!b.is_object()) return false;
      for (const JsonMember& m : b.as_object()) {
        if (auto ok = tick(); !ok) return std::unexpected(ok.error());
        const JsonValue* va = a.as_object().find(m.key);
        if (va == nullptr || va->kind() != m.value.kind()) return false;
        auto r = contains(*va, m.value, false);
        if (!r || !*r) return r;
      }
      return true;
    }
    if (a.is_array()) {
      if (b.is_object()) return false;
      if (!b.is_array()) {
        if (!top) return false;
        return some_element_contains(a.as_array(), b);
      }
      if (b.as_array().empty()) return true;
      for (const JsonValue& eb : b.as_array()) {
        auto r = some_element_contains(a.as_array(), eb);
        if (!r || !*r) return r;
      }
      return true;
    }
    return scalar_equal(a, b);
  }

 private:
  std::expected<void, JsonError> tick() {
    if constexpr (Polled) return poll_->tick();
    return {};
  }

  std::expected<bool, JsonError> some_element_contains(const JsonArray& items, const JsonValue& b) {
    for (const JsonValue& ea : items) {
      if (auto ok = tick(); !ok) return std::unexpected(ok.error());
      if (ea.kind() != b.kind()) continue;
      auto r = contains(ea, b, false);
      if (!r || *r) return r;
    }
    return false;
  }

  std::expected<bool, JsonError> same_text(const std::string& x, const std::string& y) {
    if (x.size() != y.size()) return false;
    if constexpr (Polled) return equal_bytes_polled(x.data(), y.data(), x.size(), *poll_);
    return x == y;
  }

  std::expected<bool, JsonError> scalar_equal(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case JsonValue::Kind::Null: return true;
      case JsonValue::Kind::Bool: return a.as_bool() == b.as_bool();
      case JsonValue::Kind::Number: return same_text(a.number_text(), b.number_text());
      case JsonValue::Kind::String: return same_text(a.as_string(), b.as_string());
      default: return false;
    }
  }

  CancelPoll* poll_;
};

struct Node {
  JsonbHead head;
  Bytes whole;    // head and payload
  Bytes payload;
};

std::expected<Node, JsonError> node_at(Bytes bytes) {
  JsonbHead head;
  if (auto st = peek_jsonb_head(bytes, head); st != JsonbHeadStatus::Ok) [[unlikely]] {
    return std::unexpected(jsonb_head_error(st));
  }
  return Node{head, bytes.first(head.extent()),
              bytes.subspan(head.header_size, static_cast<std::size_t>(head.payload_length))};
}

template <bool Polled>
class ByteContainment {
 public:
  explicit ByteContainment(CancelPoll* poll) : poll_(poll) {}

  std::expected<bool, JsonError> contains(const Node& a, const Node& b, std::size_t depth) {
    if (auto ok = tick(); !ok) return std::unexpected(ok.error());
    // The recursion follows the candidate's nesting, which arbitrary bytes
    // could make as deep as they are long.
    if (depth > kMaxJsonNesting) return std::unexpected(JsonError(JsonError::Code::NestingTooDeep));
    const JsonbType ta = a.head.type;
    const JsonbType tb = b.head.type;
    if (ta == JsonbType::Object) {
      if (tb != JsonbType::Object) return false;
      for (std::size_t off = 0; off < b.payload.size();) {
        if (auto ok = tick(); !ok) return std::unexpected(ok.error());
        auto key = node_at(b.payload.subspan(off));
        if (!key) return std::unexpected(key.error());
        if (key->head.type != JsonbType::String) {
          return std::unexpected(JsonError(JsonError::Code::JsonbObjectKeyNotString));
        }
        off += key->whole.size();
        auto vb = node_at(b.payload.subspan(off));
        if (!vb) return std::unexpected(vb.error());
        off += vb->whole.size();
        auto va = find_member(a.payload, key->payload);
        if (!va) return std::unexpected(va.error());
        if (!*va || (*va)->head.type != vb->head.type) return false;
        auto r = contains(**va, *vb, depth + 1);
        if (!r || !*r) return r;
      }
      return true;
    }
    if (ta == JsonbType::Array) {
      if (tb == JsonbType::Object) return false;
      if (tb != JsonbType::Array) {
        if (depth != 0) return false;
        return some_element_contains(a.payload, b, depth);
      }
      for (std::size_t off = 0; off < b.payload.size();) {
        auto eb = node_at(b.payload.subspan(off));
        if (!eb) return std::unexpected(eb.error());
        off += eb->whole.size();
        auto r = some_element_contains(a.payload, *eb, depth);
        if (!r || !*r) return r;
      }
      return true;
    }
    return same_bytes(a.whole, b.whole);
  }

 private:
  std::expected<void, JsonError> tick() {
    if constexpr (Polled) return poll_->tick();
    return {};
  }

  std::expected<bool, JsonError> same_bytes(Bytes x, Bytes y) {
    if (x.size() != y.size()) return false;
    if constexpr (Polled) {
      return equal_bytes_polled(reinterpret_cast<const char*>(x.data()), reinterpret_cast<const char*>(y.data()),
                                x.size(), *poll_);
    }
    return x.empty() || (x.back() == y.back() && std::memcmp(x.data(), y.data(), x.size()) == 0);
  }

  std::expected<std::optional<Node>, JsonError> find_member(Bytes members, Bytes key) {
    for (std::size_t off = 0; off < members.size();) {
      if (auto ok = tick(); !ok) return std::unexpected(ok.error());
      auto k = node_at(members.subspan(off));
      if (!k) return std::unexpected(k.error());
      if (k->head.type != JsonbType::String) return std::unexpected(JsonError(JsonError::Code::JsonbObjectKeyNotString));
      off += k->whole.size();
      auto v = node_at(members.subspan(off));
      if (!v) return std::unexpected(v.error());
      off += v->whole.size();
      auto same = same_bytes(k->payload, key);
      if (!same) return std::unexpected(same.error());
      if (*same) return *v;
    }
    return std::nullopt;
  }

  std::expected<bool, JsonError> some_element_contains(Bytes elements, const Node& b, std::size_t depth) {
    for (std::size_t off = 0; off < elements.size();) {
      if (auto ok = tick(); !ok) return std::unexpected(ok.error());
      auto ea = node_at(elements.subspan(off));
      if (!ea) return std::unexpected(ea.error());
      off += ea->whole.size();
      if (ea->head.type != b.head.type) continue;
      auto r = contains(*ea, b, depth + 1);
      if (!r || *r) return r;
    }
    return false;
  }

  CancelPoll* poll_;
};

template <bool Polled>
std::expected<bool, JsonError> bytes_contain(Bytes container, Bytes candidate, CancelPoll* poll) {
  auto a = node_at(container);
  if (!a) return std::unexpected(a.error());
  auto b = node_at(candidate);
  if (!b) return std::unexpected(b.error());
  return ByteContainment<Polled>(poll).contains(*a, *b, 0);
}

}  // namespace

std::expected<bool, JsonError> json_tree_contains(const JsonValue& container, const JsonValue& candidate,
                                                  CancelPoll& poll) {
  if (!poll.has_token()) return json_tree_contains_plain(container, candidate);
  return TreeContainment<true>(&poll).contains(container, candidate, true);
}

bool json_tree_contains_plain(const JsonValue& container, const JsonValue& candidate) {
  return *TreeContainment<false>(nullptr).contains(container, candidate, true);
}

std::expected<bool, JsonError> jsonb_contains(Bytes container, Bytes candidate, CancelPoll& poll) {
  if (!poll.has_token()) return jsonb_contains_plain(container, candidate);
  return bytes_contain<true>(container, candidate, &poll);
}

std::expected<bool, JsonError> jsonb_contains_plain(Bytes container, Bytes candidate) {
  return bytes_contain<false>(container, candidate, nullptr);
}

}  // namespace roz::sql::json
