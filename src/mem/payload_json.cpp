#include "mem/payload_json.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/secret.h"
#include "sql/json/json_containment.h"
#include "sql/json/json_number.h"
#include "sql/json/json_render.h"

namespace roz::mem {

namespace {

// Used bytes first, then the rest of the reserved buffer, so that a
// string that grew and shrank leaves nothing behind either.
void zero_text(std::string& text) {
  platform::secure_wipe(text.data(), text.size());
  text.clear();
  platform::secure_wipe(text.data(), text.capacity());
}

bool plain_key(std::string_view key) {
  if (key.empty() || (std::isdigit(static_cast<unsigned char>(key[0])) != 0)) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A number JSONB keeps: a signed 64-bit integer, or one whose nearest
// double is finite.
bool storable_number(std::string_view text) {
  return sql::json::parse_int64_text(text).has_value() || sql::json::parse_finite_double(text).has_value();
}

struct Place {
  std::string path;
  const JsonValue* node = nullptr;
  bool in_key = false;
};

// The first node, in document order, that `node_test` picks or whose key
// `key_test` picks, with its path ($.a[2]."b c").
template <typename NodeTest, typename KeyTest>
std::optional<Place> first_place(const JsonValue& value, const NodeTest& node_test, const KeyTest& key_test) {
  // Every node visited is kept with its parent and its step from there, so
  // the path is built only for the one found; an explicit stack, as the
  // value may nest deeply.
  struct Node {
    const JsonValue* value;
    std::size_t parent;
    std::string step;
    bool picked_key = false;
  };
  constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
  std::vector<Node> nodes;
  const auto path_to = [&](std::size_t at) {
    std::vector<std::string_view> steps;
    for (std::size_t i = at; i != kRoot; i = nodes[i].parent) steps.push_back(nodes[i].step);
    std::string out = "$";
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) out += *it;
    return out;
  };
  const auto key_step = [](std::string_view key) {
    std::string step = ".";
    if (plain_key(key)) return step.append(key);
    write_json_string(step, key);
    return step;
  };
  std::vector<std::size_t> pending;
  nodes.push_back({&value, kRoot, ""});
  pending.push_back(0);
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    const JsonValue& node = *nodes[at].value;
    if (nodes[at].picked_key) return Place{path_to(at), &node, true};
    if (node_test(node)) return Place{path_to(at), &node, false};
    const std::size_t first = nodes.size();
    if (node.is_array()) {
      std::size_t index = 0;
      for (const JsonValue& element : node.as_array()) {
        nodes.push_back({&element, at, "[" + std::to_string(index++) + "]"});
      }
    } else if (node.is_object()) {
      for (const auto& member : node.as_object()) {
        nodes.push_back({&member.value, at, key_step(member.key), key_test(member.key)});
      }
    }
    // Later children below earlier ones, so the first in document order is
    // taken next.
    for (std::size_t i = nodes.size(); i > first; --i) pending.push_back(i - 1);
  }
  return std::nullopt;
}

}  // namespace

void write_compact_json(const JsonValue& value, std::string& buffer) { sql::json::write_json_compact(value, buffer); }

void write_json_string(std::string& buffer, std::string_view text) { sql::json::write_json_string(text, buffer); }

bool json_equal(const JsonValue& a, const JsonValue& b) { return a == b; }

bool json_contains(const JsonValue& target, const JsonValue& filter) {
  return sql::json::json_tree_contains_plain(target, filter);
}

namespace {

// Past this depth the walk keeps its own stack on the heap; the readers
// stop far short of it, so the wipes that run in destructors while memory
// is short allocate nothing.
constexpr int kWipeRecursionDepth = 256;

void overwrite_node(JsonValue& node, int depth);

void overwrite_children(JsonValue& node, int depth) {
  if (node.kind() == JsonValue::Kind::Array) {
    for (JsonValue& element : node.as_array()) overwrite_node(element, depth + 1);
  } else if (node.kind() == JsonValue::Kind::Object) {
    for (auto& member : node.as_object()) {
      zero_text(member.key);
      overwrite_node(member.value, depth + 1);
    }
  }
}

void overwrite_deep(JsonValue& value) {
  std::vector<JsonValue*> pending{&value};
  while (!pending.empty()) {
    JsonValue* node = pending.back();
    pending.pop_back();
    switch (node->kind()) {
      case JsonValue::Kind::Number: zero_text(node->number_text()); break;
      case JsonValue::Kind::String: zero_text(node->as_string()); break;
      case JsonValue::Kind::Array:
        for (JsonValue& element : node->as_array()) pending.push_back(&element);
        break;
      case JsonValue::Kind::Object:
        for (auto& member : node->as_object()) {
          zero_text(member.key);
          pending.push_back(&member.value);
        }
        break;
      case JsonValue::Kind::Null:
      case JsonValue::Kind::Bool: break;
    }
  }
}

void overwrite_node(JsonValue& node, int depth) {
  switch (node.kind()) {
    case JsonValue::Kind::Number: zero_text(node.number_text()); return;
    case JsonValue::Kind::String: zero_text(node.as_string()); return;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      if (depth >= kWipeRecursionDepth) {
        overwrite_deep(node);
      } else {
        overwrite_children(node, depth);
      }
      return;
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool: return;
  }
}

}  // namespace

void overwrite_json_text(JsonValue& value) { overwrite_node(value, 0); }

std::optional<std::string> nul_character_place(const JsonValue& value) {
  auto place = first_place(
      value, [](const JsonValue& node) { return node.is_string() && holds_nul(node.as_string()); }, holds_nul);
  if (!place) return std::nullopt;
  return place->in_key ? "the key " + place->path : place->path;
}

std::optional<UnstorableNumber> unstorable_number_place(const JsonValue& value) {
  auto place = first_place(
      value, [](const JsonValue& node) { return node.is_number() && !storable_number(node.number_text()); },
      [](std::string_view) { return false; });
  if (!place) return std::nullopt;
  return UnstorableNumber{std::move(place->path), place->node->number_text()};
}

void wipe_json(JsonValue& value) {
  overwrite_json_text(value);
  value = JsonValue::null();
}

std::string json_error_text(const sql::json::JsonError& error) {
  return error.code() == sql::json::JsonError::Code::Syntax ? error.syntax_error().message() : error.message();
}

}  // namespace roz::mem
